// Runs admin commands of the real binary against a database that the test
// created with OpenCatalogue in its own temporary directory (the working
// directory of every run, so no stray config.yaml is read). Used by the
// token, domain, publisher and keys-put end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "support/pg_server.h"
#include "support/testing.h"
#include "util/strings.h"

namespace dovrane::testing {

class AdminCLI {
 public:
  AdminCLI() : dbPath_(dir_ / "dovrane.db") {
    auto db = OpenCatalogue(dbPath_);
    EXPECT_TRUE(db) << db.error().message();
    if (db) db_ = *db;
  }

  // Runs `dovrane args...` with the test's database and store, plus extra
  // environment (an empty value removes a variable).
  ProcResult Run(const std::vector<std::string>& args,
                 std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {
        {"DOVRANE_STORAGE_LOCAL_PATH", dir_ / "objects"},
        {"DOVRANE_ACTOR", "e2e"},
        {"DOVRANE_SIGNING_ROOT_KEYS", ""},
        {"DOVRANE_CI_ISSUERS", ""},
        {"DOVRANE_LOG_LEVEL", ""},
    };
    env.merge(CatalogueEnv(dbPath_));
    for (auto& [k, v] : extra) env[k] = v;
    return RunDovrane(args, env, dir_.path().string());
  }

  // Runs a command that must succeed and returns its standard output.
  std::string Ok(const std::vector<std::string>& args,
                 std::map<std::string, std::string> extra = {}) const {
    ProcResult r = Run(args, std::move(extra));
    EXPECT_EQ(r.status, 0) << Join(args, " ") << "\nstderr: " << r.err;
    return r.out;
  }

  // The lines of a table split into cells at the columns where the header's
  // cells begin (the tables here are ASCII, so bytes are columns), trimmed.
  static std::vector<std::vector<std::string>> Rows(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<size_t> starts;
    if (!lines.empty()) {
      const std::string& h = lines[0];
      for (size_t i = 0; i < h.size(); ++i)
        if (h[i] != ' ' && (i == 0 || (i >= 2 && h[i - 1] == ' ' && h[i - 2] == ' ')))
          starts.push_back(i);
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : lines) {
      std::vector<std::string> cells;
      for (size_t c = 0; c < starts.size(); ++c) {
        size_t b = std::min(starts[c], line.size());
        size_t e = c + 1 < starts.size() ? std::min(starts[c + 1], line.size()) : line.size();
        cells.emplace_back(TrimSpace(line.substr(b, e - b)));
      }
      rows.push_back(cells);
    }
    return rows;
  }

  const std::string& DBPath() const { return dbPath_; }
  db::DB& DB() const { return *db_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string dbPath_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace dovrane::testing
