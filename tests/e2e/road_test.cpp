// The road of a release with the real binary on every side, once over the
// local store and once over S3: CI jobs release a Linux binary and a real
// APK with `ci release` and an ID token from the loopback issuer; devices
// ask for updates; users fetch with `get`, which verifies the chain from the
// root key; a broken release is rolled back with `ci promote` and yanked;
// the scheduled job re-signs the channel; `verify-store` finds the store
// clean. Each step is checked where its effect shows: the command's output,
// the HTTP answers, the downloaded file, the audit log and the store.
#include <re2/re2.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "cli/get.h"
#include "e2e/deployment.h"

namespace dovrane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// "app/stable → version (serial n, expires <RFC 3339>)", the line of a move.
std::string MoveLine(const std::string& app, const std::string& version, int serial) {
  return RE2::QuoteMeta(fmt::format("{}/stable \u2192 {} (serial {}, expires ", app, version, serial)) +
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))";
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class Road : public ::testing::TestWithParam<std::string> {
 protected:
  // The update check's answer: 204 gives null.
  Json Check(const Deployment& d, const std::string& query) {
    auto r = d.Call("GET", "/api/v1/check?" + query);
    EXPECT_TRUE(r);
    if (!r) return Json();
    if (r->status == 204) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body, nullptr, false);
  }
  // `get` into the user's folder; the line it prints.
  std::string Fetch(const Deployment& d, const std::vector<std::string>& args) {
    ProcResult r = d.Get(args, user_);
    EXPECT_EQ(r.status, 0) << Join(args, " ") << ": " << r.err;
    return r.out;
  }

  fs::path user_;
};

TEST_P(Road, FromTheCIJobToTheDownloader) {
  const fs::path apk = Fixture("apk/other_3.apk");
  Deployment d(GetParam());
  ASSERT_TRUE(d.Ready());
  user_ = d.Dir() / "user";
  fs::create_directories(user_);

  // What the pipelines build: a real executable of this machine for tool
  // (1.1.0 carries a few more bytes after the ELF image, which still runs)
  // and an APK of org.dovrane.other (a test fixture signed by Debian's
  // apksigner), versionName 1.5.1, versionCode 3.
  const std::string v100 = ReadFile("/bin/echo");
  ASSERT_GT(v100.size(), 1000u);
  const std::string v110 = v100 + "\n-- tool 1.1.0\n";
  const std::string apkBytes = ReadFile(apk);
  for (auto& [version, bytes] : {std::pair{"1.0.0", v100}, std::pair{"1.1.0", v110}}) {
    fs::create_directories(d.JobDir() / version);
    WriteFile(d.JobDir() / version / "tool", bytes);
  }

  // Tag pipelines release: publish, then sign the drafted manifest.
  struct Release {
    std::string app, version, file, key, name, bytes;
    int serial;
  };
  const Release releases[] = {
      {"tool", "1.0.0", (d.JobDir() / "1.0.0/tool").string() + ":" + cli::MachinePlatform() + ":bin",
       "tool.key", "tool", v100, 1},
      {"tool", "1.1.0", (d.JobDir() / "1.1.0/tool").string() + ":" + cli::MachinePlatform() + ":bin",
       "tool.key", "tool", v110, 2},
      {"droid", "1.5.1", apk.string() + ":android:apk:other-1.5.1.apk", "droid.key",
       "other-1.5.1.apk", apkBytes, 1},
  };
  for (const Release& rel : releases) {
    SCOPED_TRACE(rel.app + " " + rel.version);
    ProcResult r = d.Job({"release", "--app", rel.app, "--version", rel.version, "--file", rel.file, "--notes",
                          "Release " + rel.version},
                         d.TagJob(rel.version), rel.key);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Split(std::string(TrimSpace(r.out)), "\n");
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "published " + rel.app + " " + rel.version);
    EXPECT_EQ(lines[1], "  " + signing::SHA256Hex(rel.bytes) + "  " + d.Base() + "/" + rel.app + "/" +
                            rel.version + "/" + rel.name);
    EXPECT_TRUE(RE2::FullMatch(lines[2], MoveLine(rel.app, rel.version, rel.serial))) << lines[2];
  }
  // The service recorded each job's commit and tag with the version.
  EXPECT_EQ(d.Rows("SELECT commit_sha, tag FROM versions WHERE app = 'tool' AND version = '1.1.0'", 2),
            (std::vector<std::vector<std::string>>{{Deployment::CommitOf("1.1.0"), "v1.1.0"}}));

  // Devices ask for updates.
  EXPECT_EQ(Check(d, "app=tool&current=1.0.0"),
            Json({{"manifest", d.Base() + "/tool/channels/stable.json"},
                  {"sha256", signing::SHA256Hex(v110)},
                  {"size", v110.size()},
                  {"url", d.Base() + "/tool/1.1.0/tool"},
                  {"version", "1.1.0"}}));
  EXPECT_EQ(Check(d, "app=tool&current=1.1.0"), Json());
  // The device downloads what the check names, and it is what CI built.
  auto offered = d.Call("GET", "/tool/1.1.0/tool");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->status, 200);
  EXPECT_EQ(offered->body, v110);
  Json droid = Check(d, "app=droid&current_code=2");
  EXPECT_EQ(droid.value("version", ""), "1.5.1");
  EXPECT_EQ(droid.value("version_code", 0), 3);
  EXPECT_EQ(droid.value("url", ""), d.Base() + "/droid/1.5.1/other-1.5.1.apk");
  EXPECT_EQ(Check(d, "app=droid&current_code=3"), Json());

  // Users fetch what stable names, the chain verified from the root key.
  EXPECT_EQ(Fetch(d, {"tool"}),
            fmt::format("tool 1.1.0: tool \u2192 tool (SHA-256 {}, signed by {})\n",
                        signing::SHA256Hex(v110).substr(0, 16), d.KeyId("tool")));
  EXPECT_EQ(ReadFile(user_ / "tool"), v110);
  EXPECT_EQ(Mode(user_ / "tool"), static_cast<fs::perms>(0755));
  ProcResult ran = RunProgram({(user_ / "tool").string(), "hello", "road"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "hello road\n");
  EXPECT_EQ(Fetch(d, {"droid"}),
            fmt::format("droid 1.5.1: other-1.5.1.apk \u2192 other-1.5.1.apk (SHA-256 {}, "
                        "signed by {})\n",
                        signing::SHA256Hex(apkBytes).substr(0, 16), d.KeyId("droid")));
  EXPECT_EQ(ReadFile(user_ / "other-1.5.1.apk"), apkBytes);
  EXPECT_EQ(Mode(user_ / "other-1.5.1.apk"), static_cast<fs::perms>(0644));

  // 1.1.0 turns out broken. It cannot be yanked while stable names it; a
  // job of the 1.0.0 pipeline rolls stable back, then the operator yanks.
  ProcResult early = d.Admin({"yank", "tool", "1.1.0", "crashes", "on", "start"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err, "error: conflict: a channel points at 1.1.0; promote another version first\n");
  ProcResult back = d.Job({"promote", "--app", "tool", "--version", "1.0.0"}, d.TagJob("1.0.0"), "tool.key");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(RE2::FullMatch(back.out, MoveLine("tool", "1.0.0", 3) + "\n")) << back.out;
  EXPECT_EQ(Check(d, "app=tool&current=0.9.0").value("version", ""), "1.0.0");
  EXPECT_EQ(Check(d, "app=tool&current=1.0.0"), Json());
  EXPECT_EQ(d.Op({"yank", "tool", "1.1.0", "crashes", "on", "start"}), "");

  // The yank was made beside the server, by another process: the server
  // learns of it at its next look at the database (every 20 ms), so the
  // first answer may still be the one from before.
  Json detail;
  for (int i = 0; i < 200; ++i) {
    auto listing = d.Call("GET", "/api/v1/apps/tool");
    ASSERT_TRUE(listing);
    detail = Json::parse(listing->body, nullptr, false);
    if (detail["versions"].size() == 1u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(detail["versions"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["versions"][0]["version"], "1.0.0");
  EXPECT_EQ(detail["channels"], Json({{"stable", "1.0.0"}}));

  std::string got = Fetch(d, {"tool"});
  EXPECT_TRUE(got.starts_with("tool 1.0.0: tool \u2192 tool ")) << got;
  EXPECT_EQ(ReadFile(user_ / "tool"), v100);
  // Whoever asks for the yanked version by name still gets it, verified.
  got = Fetch(d, {"tool", "--version", "1.1.0", "-o", "tool-1.1.0"});
  EXPECT_TRUE(got.starts_with("tool 1.1.0: tool \u2192 tool-1.1.0 ")) << got;
  EXPECT_EQ(ReadFile(user_ / "tool-1.1.0"), v110);
  EXPECT_EQ(Mode(user_ / "tool-1.1.0"), static_cast<fs::perms>(0755));

  // The scheduled job on the protected branch re-signs stable from the
  // "stable-resign" environment: same version and provenance, a fresh
  // serial and expiry, and the yank now listed.
  ProcResult resign = d.Job({"resign", "--app", "tool"}, d.ResignJob(), "tool.key");
  ASSERT_EQ(resign.status, 0) << resign.err;
  EXPECT_TRUE(RE2::FullMatch(resign.out, MoveLine("tool", "1.0.0", 4) + "\n")) << resign.out;
  auto manifest = d.Call("GET", "/tool/channels/stable.json");
  ASSERT_TRUE(manifest);
  Json m = Json::parse(manifest->body, nullptr, false);
  EXPECT_EQ(m["serial"], 4);
  EXPECT_EQ(m["version"], "1.0.0");
  EXPECT_EQ(m["yanked"], Json({"1.1.0"}));
  EXPECT_EQ(m["provenance"]["tag"], "v1.0.0");
  EXPECT_EQ(m["provenance"]["commit"], Deployment::CommitOf("1.0.0"));
  got = Fetch(d, {"tool"});
  EXPECT_TRUE(got.starts_with("tool 1.0.0: tool \u2192 tool ")) << got;

  // The audit log tells the same story, with who did each step.
  const std::string tagJob = "ci:group/app@v1.0.0#5005";
  EXPECT_EQ(d.Rows("SELECT action, COALESCE(version, ''), actor FROM events WHERE app = 'tool' AND action NOT IN "
                   "('app-create', 'publisher-add') ORDER BY id",
                   3),
            (std::vector<std::vector<std::string>>{
                {"publish", "1.0.0", tagJob},
                {"promote", "1.0.0", tagJob},
                {"publish", "1.1.0", "ci:group/app@v1.1.0#5005"},
                {"promote", "1.1.0", "ci:group/app@v1.1.0#5005"},
                {"rollback", "1.0.0", tagJob},
                {"yank", "1.1.0", "cli:ops"},
                {"resign", "1.0.0", "ci:group/app@main#6006"},
            }));
  EXPECT_EQ(d.Count("SELECT count(*) FROM events WHERE app = 'droid' AND action = 'signer-pin'"), 1);

  // Every object is where the service says, and verifies.
  ProcResult verified = d.Admin({"verify-store"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "checked 3 files: 0 problems\n");
  auto store = d.Store();
  ASSERT_TRUE(store);
  std::set<std::string> channelObjects;
  ASSERT_TRUE(store->List("tool/channels/", [&](const storage::ObjectInfo& o) -> Status {
    channelObjects.insert(o.key);
    return Ok();
  }));
  std::set<std::string> want;
  for (int serial = 1; serial <= 4; ++serial)
    for (const char* ext : {".json", ".json.minisig"}) want.insert(fmt::format("tool/channels/stable/{}{}", serial, ext));
  EXPECT_EQ(channelObjects, want);
  for (const std::string* bytes : {&v100, &v110})
    EXPECT_TRUE(store->Exists("tool/blobs/" + signing::SHA256Hex(*bytes)).value_or(false));
  EXPECT_TRUE(fs::is_empty(d.Spool())) << "uploads left behind in the spool";
}

INSTANTIATE_TEST_SUITE_P(Stores, Road, ::testing::Values("local", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param == "s3" ? "S3" : "Local"; });

}  // namespace
}  // namespace dovrane::testing
