// Shared test helpers: temporary directories, the test data sets, and
// running the real dovrane binary as a child process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrane::testing {

// A fresh directory removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Files made outside the project's code, in two sets. The project's own
// fixtures (tests/data, made by scripts/make-fixtures.sh) are always there;
// the shared test data (../shared/testdata, or the folder that the
// DOVRANE_TESTDATA variable names when it is set) is an extra check that is
// skipped when it is not present.
enum class DataSet { kFixtures, kShared };
std::string DataSetName(DataSet set);  // "Fixtures" or "Shared", for test names

// Path of a file of the project's fixtures (tests/data).
std::filesystem::path Fixture(std::string_view rel);
// Path of a file of the shared test data, or nullopt when it is missing.
std::optional<std::filesystem::path> Testdata(std::string_view rel);
// Path of a file of either set, or nullopt when it is missing.
std::optional<std::filesystem::path> DataFile(DataSet set, std::string_view rel);
// Skips the current test when the file of the set is missing (only the
// shared test data may be: a missing fixture fails).
#define DOVRANE_REQUIRE_DATA(var, set, rel)                                        \
  auto var##_opt = ::dovrane::testing::DataFile(set, rel);                          \
  if (!var##_opt) {                                                                 \
    if ((set) == ::dovrane::testing::DataSet::kFixtures)                            \
      FAIL() << "fixture missing: tests/data/" << (rel);                            \
    GTEST_SKIP() << "shared test data not present: " << (rel);                      \
  }                                                                                 \
  const std::filesystem::path var = *var##_opt
#define DOVRANE_REQUIRE_TESTDATA(var, rel) \
  DOVRANE_REQUIRE_DATA(var, ::dovrane::testing::DataSet::kShared, rel)

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view content);

struct ProcResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// This process's environment with env applied: entries added, or removed
// when their value is empty; as "KEY=value" texts for execve.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env);

// Runs the dovrane binary with args; env entries are added to (or, with an
// empty value, removed from) a copy of this process's environment.
ProcResult RunDovrane(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& cwd = "", const std::string& stdinText = "");
// Runs any program the same way (argv[0] is looked up on PATH).
ProcResult RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& cwd = "", const std::string& stdinText = "");

const char* DovraneBinary();

// Runs fn(0) ... fn(n - 1) on n threads released at the same moment, as
// rivals for one row or file are; returns once every one has ended.
void RunTogether(int n, const std::function<void(int)>& fn);

}  // namespace dovrane::testing
