// The real binary: root help, version, configuration failures and the app
// and events admin commands against a database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "db/db.h"
#include "support/testing.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

// AdminEnv gives each test its own temp directory with a database file already created, so admin
// commands find an existing database.
struct AdminEnv {
  TempDir dir;
  std::string dbPath = dir / "data/dovrane.db";
  AdminEnv() { EXPECT_TRUE(db::Open(dbPath)); }
  // Database and storage paths are always overwritten, but DOVRANE_ACTOR defaults to "ops" only
  // when the key is absent. An explicit empty value stays empty, which the USER fallback checks
  // further down rely on.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["DOVRANE_DATABASE_PATH"] = dbPath;
    extra["DOVRANE_STORAGE_LOCAL_PATH"] = dir / "objects";
    if (!extra.count("DOVRANE_ACTOR")) extra["DOVRANE_ACTOR"] = "ops";
    return extra;
  }
  // Runs the binary with the temp directory as its working directory, so relative paths such as
  // data/dovrane.db and config.yaml resolve inside it.
  ProcResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    return RunDovrane(args, env(std::move(extra)), dir.path().string());
  }
};

// Section order is checked by comparing the offsets where each heading was found in the root help.
TEST(Binary, RootHelpVersionAndUnknownCommands) {
  TempDir dir;
  auto help = RunDovrane({}, {}, dir.path().string());
  EXPECT_EQ(help.status, 0);
  const std::string& out = help.out;
  size_t server = out.find("Server (the pod's own command):");
  size_t admin = out.find("Admin, inside the pod (kubectl -n dovrane exec deploy/dovrane -- dovrane \u2026):");
  size_t local = out.find("On your machine:");
  size_t ci = out.find("In CI jobs (ci/release.yml):");
  ASSERT_NE(server, std::string::npos) << out;
  EXPECT_LT(server, admin);
  EXPECT_LT(admin, local);
  EXPECT_LT(local, ci);
  // rfind(x, 0) == 0 is a starts-with test: a backward search from position 0 can only match at
  // the very start.
  EXPECT_EQ(out.rfind("Release service \u2014 stores, signs off and serves installables.\n\n", 0), 0u);
  EXPECT_NE(out.find("  -c, --config string"), std::string::npos);
  EXPECT_NE(out.find("  app "), std::string::npos);

  auto version = RunDovrane({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dovrane version ", 0), 0u);

  auto unknown = RunDovrane({"frobnicate"});
  // An unknown command exits 1 and writes only to stderr.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("error: unknown command \"frobnicate\" for \"dovrane\"", 0), 0u);
  EXPECT_EQ(unknown.out, "");

  // A bare group name prints its subcommands and exits 0.
  auto group = RunDovrane({"app"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("save        Create an app, or change the settings given as flags"),
            std::string::npos);

  auto completion = RunDovrane({"completion", "bash"});
  EXPECT_EQ(completion.status, 0);
  EXPECT_NE(completion.out.find("complete -F _dovrane dovrane"), std::string::npos);
  // The bash completion script lists each group's subcommands and flags.
  EXPECT_NE(completion.out.find("\"dovrane app\") echo \"save list --config --help\""), std::string::npos);
}

TEST(Binary, AdminCommandsNeedAnExistingDatabase) {
  TempDir dir;
  // With an empty DOVRANE_DATABASE_PATH the default data/dovrane.db under the working directory is
  // used; that file is absent, so the command refuses.
  auto r = RunDovrane({"app", "list"}, {{"DOVRANE_DATABASE_PATH", ""}}, dir.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: no database at data/dovrane.db: admin commands run where the server runs "
            "(kubectl -n dovrane exec deploy/dovrane -- dovrane \u2026), or with "
            "DOVRANE_DATABASE_PATH set\n");
  // The refusal must not create the database file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/dovrane.db"));
  // ":memory:" skips the check and works on an empty database.
  auto mem = RunDovrane({"app", "list", "extra-arg"},
                        {{"DOVRANE_DATABASE_PATH", ":memory:"},
                         {"DOVRANE_STORAGE_LOCAL_PATH", dir / "objects"}},
                        dir.path().string());
  // An in-memory database succeeds even with an extra positional argument.
  EXPECT_EQ(mem.status, 0) << mem.err;
  // An empty catalogue still prints the header row.
  EXPECT_EQ(mem.out, "SLUG  KIND  ACCESS  TAG PREFIX  APK PACKAGE  SIGNER\n");
}

// Each case fails at a different stage: opening the file, parsing YAML, parsing an environment
// value, and validating settings.
TEST(Binary, ConfigurationFailures) {
  AdminEnv e;
  // The flow sequence is never closed, so the YAML parser fails.
  WriteFile(e.dir / "broken.yaml", "server: {port: [\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string errPrefix;
  } cases[] = {
      {{"app", "list", "--config", e.dir / "missing.yaml"}, {},
       "error: config " + (e.dir / "missing.yaml") + ": open "},
      {{"-c", e.dir / "broken.yaml", "app", "list"}, {}, "error: config " + (e.dir / "broken.yaml") + ": yaml: "},
      {{"app", "list"}, {{"DOVRANE_SERVER_PORT", "x"}},
       "error: server.port: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {{"app", "list"}, {{"DOVRANE_SIGNING_MANIFEST_TTL", "59m"}},
       "error: signing.manifest_ttl must be 0 (no expiry) or at least 1h\n"},
      {{"app", "list"}, {{"DOVRANE_STORAGE_MAX_FILE_BYTES", "2147483648"}},
       "error: storage.max_publish_bytes must be at least storage.max_file_bytes, and both above 0\n"},
  };
  for (auto& c : cases) {
    auto r = e.run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.errPrefix;
    // Only the prefix is compared, since the tail comes from the OS or the parser.
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
  }
  // A config.yaml in the working directory is read when no --config is given.
  WriteFile(e.dir / "config.yaml", "log:\n  level: [\n");
  // With no --config, the error names the relative config.yaml, showing it was found in the
  // working directory.
  auto r = e.run({"app", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: config config.yaml: ", 0), 0u) << r.err;
}

TEST(Binary, AppSaveListAndEvents) {
  AdminEnv e;
  // A slug alone creates the app with defaults, which the listing shows as binary and public.
  ASSERT_EQ(e.run({"app", "save", "web"}).status, 0);
  // A 64-character signer is listed as its first 16 characters followed by an ellipsis.
  auto save = e.run({"app", "save", "droid", "--kind", "apk", "--access", "token", "--tag-prefix",
                     "v", "--apk-signer", std::string(64, 'a')});
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "");
  // Only the given flag changes, even when given its default value or empty.
  ASSERT_EQ(e.run({"app", "save", "droid", "--access", "public"}).status, 0);
  ASSERT_EQ(e.run({"app", "save", "droid", "--tag-prefix", ""}).status, 0);
  auto list = e.run({"app", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Rows are sorted by slug and each column is padded to its widest cell, so the "binary" kind
  // widens the KIND column.
  EXPECT_EQ(list.out,
            "SLUG   KIND    ACCESS  TAG PREFIX  APK PACKAGE  SIGNER\n"
            "droid  apk     public                           aaaaaaaaaaaaaaaa\u2026\n"
            "web    binary  public                           \n");
  auto bad = e.run({"app", "save", "Web"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid: slug \"Web\": lower-case letters, digits and dashes\n");
  auto kind = e.run({"app", "save", "web", "--kind", "zip"});
  EXPECT_EQ(kind.err, "error: invalid: kind \"zip\": apk, binary or wp-plugin\n");

  auto events = e.run({"events", "--app", "droid"});
  ASSERT_EQ(events.status, 0);
  // The output ends with a newline, so Split yields a trailing empty element.
  std::vector<std::string> lines = Split(events.out, "\n");
  ASSERT_EQ(lines.size(), 5u) << events.out;  // header, three events, final empty
  EXPECT_EQ(lines[0].rfind("AT  ", 0), 0u);
  EXPECT_NE(lines[1].find("cli:ops  app-update  droid           apk public"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("cli:ops  app-create  droid           apk token"), std::string::npos) << lines[3];
  // Without DOVRANE_ACTOR, USER names the actor; with neither, "admin".
  ASSERT_EQ(e.run({"app", "save", "web"}, {{"DOVRANE_ACTOR", ""}, {"USER", "carol"}}).status, 0);
  ASSERT_EQ(e.run({"app", "save", "web"}, {{"DOVRANE_ACTOR", ""}, {"USER", ""}}).status, 0);
  auto who = e.run({"events", "--app", "web"});
  EXPECT_NE(who.out.find("cli:admin"), std::string::npos);
  EXPECT_NE(who.out.find("cli:carol"), std::string::npos);
}

// Two processes save the same new slug at once; both must succeed, one as the create and the other
// as an update. Each of the three rounds uses a fresh slug.
TEST(Binary, RacingSavesBothLand) {
  AdminEnv e;
  for (int round = 0; round < 3; ++round) {
    std::string slug = "race" + std::to_string(round);
    ProcResult a, b;
    // Each result is written only by its own thread and read after join.
    std::thread ta([&] { a = e.run({"app", "save", slug, "--name", "A"}); });
    std::thread tb([&] { b = e.run({"app", "save", slug, "--name", "B"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    auto ev = e.run({"events", "--app", slug});
    EXPECT_NE(ev.out.find("app-create"), std::string::npos) << ev.out;
    EXPECT_NE(ev.out.find("app-update"), std::string::npos) << ev.out;
  }
}

// A second connection takes the write lock with BEGIN IMMEDIATE, so the binary's save must wait
// out its busy timeout and then fail.
TEST(Binary, LockedDatabaseFailsAfterTheBusyTimeout) {
  AdminEnv e;
  sqlite3* holder;
  ASSERT_EQ(sqlite3_open(e.dbPath.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = e.run({"app", "save", "locked"});
  // run returns only after the child exits, so the lock is held for the whole attempt.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
  // After the lock is released, the failed save has left no app row.
  EXPECT_EQ(e.run({"app", "list"}).out, "SLUG  KIND  ACCESS  TAG PREFIX  APK PACKAGE  SIGNER\n");
}

}  // namespace
}  // namespace dovrane::testing
