// Shared test helpers: temporary directories, the shared test data, and
// running the real dovrane binary as a child process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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

// Path of a file under ../shared/testdata, or nullopt when it is missing.
std::optional<std::filesystem::path> Testdata(std::string_view rel);
// Skips the current test loudly when the shared test data is missing.
#define DOVRANE_REQUIRE_TESTDATA(var, rel)                                              \
  auto var##_opt = ::dovrane::testing::Testdata(rel);                                  \
  if (!var##_opt) GTEST_SKIP() << "SKIPPED LOUDLY: shared test data missing: " << rel; \
  const std::filesystem::path var = *var##_opt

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

}  // namespace dovrane::testing
