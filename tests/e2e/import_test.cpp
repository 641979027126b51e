// import through the real binary: a release folder served by a real nginx
// with autoindex on (a dry run, the import, the records, the bytes served
// back by `dovrane serve`, a second run), folders that refuse or lie, and
// hostile listings from a stand-in. Every run is given its own TMPDIR,
// which must be empty afterwards, whatever happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "access_cli.h"
#include "service/service.h"
#include "signing/minisign.h"
#include "storage/storage.h"
#include "support/http_client_test_helper.h"
#include "support/http_stand_in.h"
#include "support/nginx.h"
#include "util/log.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// n bytes that do not repeat within a range.
std::string noise(size_t n, uint64_t seed) {
  // Seeded noise for file contents. Different seeds give different bytes, so every test file has
  // its own digest.
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    // One 64-bit xorshift step per byte. The byte stored is the low 8 bits of the state.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  // Full paths, recursive and unsorted. Callers compare only against an empty vector, so order
  // never matters.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// "YYYY-MM-DDTHH:MM:00Z" as Unix seconds.
int64_t unixAt(const std::string& rfc3339) { return UnixSeconds(*ParseRFC3339(rfc3339)); }

// A release file and its checksum file, as a release job writes them
// ("<hex>  <name>", like sha256sum), the file dated as given.
void release(const fs::path& dir, const std::string& name, const std::string& content,
             const std::string& when, bool upperCaseSum = false) {
  fs::create_directories(dir);
  WriteFile(dir / name, content);
  std::string hex = signing::SHA256Hex(content);
  // The hex is upper-cased when asked. The first file of DryRunThenImportThenAgainFromNginx uses
  // this and must still import.
  WriteFile(dir / (name + ".sha256"), (upperCaseSum ? ToUpper(hex) : hex) + "  " + name + "\n");
  // atime and mtime are both set to `when`. The date a listing shows is what the import takes as
  // the file's time.
  struct timespec times[2] = {{unixAt(when), 0}, {unixAt(when), 0}};
  // Flag 0 follows symlinks. An ASSERT here ends only this helper, and the test then reports the
  // failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
}

class ImportCommand : public ::testing::Test {
 protected:
  // Runs import with its own TMPDIR, which must be left empty.
  ProcResult Import(const std::vector<std::string>& args) {
    // Prefixes "import". TMPDIR is checked right after every run, and the args go into the failure
    // message, which still returns the result.
    std::vector<std::string> full = {"import"};
    full.insert(full.end(), args.begin(), args.end());
    ProcResult r = cli_.Run(full, {{"TMPDIR", tmp_.path().string()}});
    EXPECT_EQ(names(tmp_.path()), std::vector<std::string>{}) << "left behind by " << Join(args, " ");
    return r;
  }

  std::vector<models::Version> Versions(const std::string& app) {
    // Opens the catalogue and the objects store the CLI writes, directly through the service
    // layer. Any failure is recorded and yields an empty list.
    auto db = OpenCatalogue(cli_.DBPath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto svc = service::Service::New(*db, storage::NewLocal(cli_.Dir() / "objects"), DiscardLogger(),
                                      config::Config{});
    EXPECT_TRUE(svc) << svc.error().message();
    if (!svc) return {};
    // After 1.9.0 is yanked, the last test still counts three versions through this call.
    auto v = (*svc)->Versions().List(app, true);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::vector<models::Version>{};
  }
  std::vector<std::string> VersionTexts(const std::string& app) {
    std::vector<std::string> out;
    for (auto& v : Versions(app)) out.push_back(v.Version);
    return out;
  }

  // cli_ runs the admin binary on its own database and directory. tmp_ is every import's TMPDIR,
  // and site_ is the folder nginx serves.
  AdminCLI cli_;
  TempDir tmp_;
  TempDir site_;
};

// nginx serving the folder root with autoindex on; extra goes into its
// server block (locations that answer errors, for instance).
std::unique_ptr<Nginx> serveFolder(const fs::path& root, const std::string& extra = "") {
  std::string why;
  // The text goes into nginx's server block. On failure the pointer is null, why says what went
  // wrong, and the caller's ASSERT stops the test.
  auto n = Nginx::Start("root " + root.string() + ";\n    autoindex on;\n    " + extra, &why);
  EXPECT_TRUE(n) << why;
  return n;
}

std::string folderURL(const Nginx& n, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(n.Port()) + std::string(path);
}

// GTEST_SKIP returns from the test body, so nothing after the macro runs without nginx.
#define REQUIRE_NGINX()                                            \
  if (NginxBinary().empty())                                       \
  GTEST_SKIP() << "SKIPPED LOUDLY: nginx is not installed (make deps-test)"

TEST_F(ImportCommand, DryRunThenImportThenAgainFromNginx) {
  REQUIRE_NGINX();
  struct File {
    std::string name, version, platform, format, content, when;
    bool upper = false;
  };
  // Dates are chosen so each version's earliest file is not its first in this list. For example,
  // 1.0.0's earliest is the deb at 07:30 on 2023-01-09.
  const std::vector<File> files = {
      {"tool_1.0.0_linux_amd64", "1.0.0", "linux-amd64", "bin", noise(3 << 20, 1), "2023-01-10T08:00:00Z", true},
      {"tool_1.0.0_amd64.deb", "1.0.0", "linux-amd64", "deb", noise(70000, 2), "2023-01-09T07:30:00Z"},
      {"tool-1.0.0-1.x86_64.rpm", "1.0.0", "linux-amd64", "rpm", noise(5000, 3), "2023-01-11T12:00:00Z"},
      {"tool_1.9.0_linux_arm64", "1.9.0", "linux-arm64", "bin", noise(4000, 4), "2023-06-01T10:01:00Z"},
      {"tool_1.9.0_arm64.deb", "1.9.0", "linux-arm64", "deb", noise(3000, 5), "2023-06-01T10:00:00Z"},
      {"tool_1.10.0_linux_amd64", "1.10.0", "linux-amd64", "bin", noise(2000, 6), "2024-02-29T23:59:00Z"},
      {"tool-1.10.0-1.aarch64.rpm", "1.10.0", "linux-arm64", "rpm", noise(1000, 7), "2024-03-01T00:00:00Z"},
      {"tool_1.10.0_armhf.deb", "1.10.0", "linux-armv7", "deb", noise(1500, 8), "2024-02-29T23:58:00Z"},
  };
  const fs::path rel = site_.path() / "rel";
  for (const File& f : files) release(rel, f.name, f.content, f.when, f.upper);
  // riscv64 and README.md have no known release name. old/ is a subfolder, and its file is never
  // imported or counted.
  release(rel, "tool_1.0.0_linux_riscv64", "riscv", "2023-01-10T08:00:00Z");
  WriteFile(rel / "README.md", "read me");
  fs::create_directories(rel / "old");
  release(rel / "old", "tool_0.1.0_linux_amd64", "old", "2020-01-01T00:00:00Z");
  // Serves site_, so the release folder is /rel/.
  auto nginx = serveFolder(site_.path());
  ASSERT_TRUE(nginx);
  cli_.Ok({"app", "save", "demo"});
  const std::string skipped =
      "skip README.md: not a known release file name\n"
      "skip tool_1.0.0_linux_riscv64: not a known release file name\n";

  // A dry run lists and records nothing; trailing slashes do not matter.
  ProcResult dry = Import({"demo", folderURL(*nginx, "/rel///"), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // Versions are ordered numerically: 1.9.0 comes before 1.10.0, which plain text order would
  // reverse.
  EXPECT_EQ(dry.out,
            "1.0.0: 3 files\n1.9.0: 2 files\n1.10.0: 3 files\n");
  // The summary goes to standard error, after the skip lines.
  EXPECT_EQ(dry.err, skipped + "3 versions to import (8 files), 0 already imported, 2 names skipped\n");
  EXPECT_EQ(VersionTexts("demo"), std::vector<std::string>{});

  ProcResult run = Import({"demo", folderURL(*nginx, "/rel")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "1.0.0: imported 3 files\n1.9.0: imported 2 files\n1.10.0: imported 3 files\n");
  EXPECT_TRUE(run.err.starts_with(skipped)) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n3 versions imported (8 files), 0 already imported, 2 names skipped\n"))
      << run.err;

  // Recorded oldest first, unsigned, by the command-line actor, dated by
  // each version's earliest listing time.
  const std::map<std::string, std::string> earliest = {{"1.0.0", "2023-01-09T07:30:00Z"},
                                                       {"1.9.0", "2023-06-01T10:00:00Z"},
                                                       {"1.10.0", "2024-02-29T23:58:00Z"}};
  auto versions = Versions("demo");
  ASSERT_EQ(versions.size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& v : versions) {
    SCOPED_TRACE(v.Version);
    ids.push_back(v.ID);
    // The note carries the folder URL with exactly one trailing slash, though this run was given
    // "/rel" without one.
    EXPECT_EQ(v.Notes, "Imported from " + folderURL(*nginx, "/rel/"));
    EXPECT_EQ(v.PublishedBy, "cli:e2e");
    EXPECT_EQ(v.SignedBy, "");
    // PublishedAt is the earliest time the listing gives among the version's files, not the time
    // of the import.
    EXPECT_EQ(FormatRFC3339(v.PublishedAt), earliest.at(v.Version));
    std::map<std::string, const models::File*> byName;
    for (const auto& f : v.Files) byName[f.Name] = &f;
    size_t want = 0;
    // Every file expected for this version must be recorded with its platform, format, size and
    // digest. The count check below rules out extra files.
    for (const File& f : files) {
      if (f.version != v.Version) continue;
      ++want;
      ASSERT_TRUE(byName.count(f.name)) << f.name;
      const models::File& got = *byName[f.name];
      EXPECT_EQ(got.Platform, f.platform);
      EXPECT_EQ(got.Format, f.format);
      EXPECT_EQ(got.Size, static_cast<int64_t>(f.content.size()));
      EXPECT_EQ(got.SHA256, signing::SHA256Hex(f.content));
    }
    EXPECT_EQ(v.Files.size(), want);
  }
  // List returns newest first, so the IDs collected fall from 1.10.0 to 1.0.0.
  EXPECT_EQ(versions[0].Version, "1.10.0");
  EXPECT_TRUE(ids[2] < ids[1] && ids[1] < ids[0]) << "published oldest first";

  {
    // The bytes come back as they were in the folder, and the service's own
    // autoindex folder of the app imports again into a second app, whole.
    cli_.Ok({"domain", "save", "localhost", "/mirror/", "demo", "--mode", "autoindex"});
    cli_.Ok({"app", "save", "copy"});
    int port = FreePort();
    ServeProcess serve({{"DOVRANE_SERVER_HOST", "127.0.0.1"},
                        {"DOVRANE_SERVER_PORT", std::to_string(port)},
                        {"DOVRANE_SERVER_PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port)},
                        {"DOVRANE_DATABASE_PATH", cli_.DBPath()},
                        {"DOVRANE_STORAGE_LOCAL_PATH", cli_.Dir() / "objects"},
                        {"DOVRANE_LOG_FORMAT", "json"},
                        {"DOVRANE_SIGNING_ROOT_KEYS", ""},
                        {"DOVRANE_CI_ISSUERS", " "}},
                       cli_.Dir().path().string());
    ASSERT_TRUE(serve.WaitListening()) << serve.Log();
    for (const File& f : files) {
      auto r = HttpCall(port, "GET", "/demo/" + f.version + "/" + f.name);
      ASSERT_TRUE(r) << f.name;
      EXPECT_EQ(r->status, 200) << f.name;
      // Compared with EXPECT_TRUE so a failure prints the size served instead of megabytes of
      // noise.
      EXPECT_TRUE(r->body == f.content) << f.name << ": " << r->body.size() << " bytes served";
    }
    const std::string mirror = "http://localhost:" + std::to_string(port) + "/mirror/";
    // Imports the service's own autoindex listing of demo into the app "copy".
    ProcResult copy = Import({"copy", mirror});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.out,
              "1.0.0: imported 3 files\n1.9.0: imported 2 files\n1.10.0: imported 3 files\n");
    // The service lists only imported files, so nothing is skipped this time.
    EXPECT_TRUE(copy.err.ends_with("3 versions imported (8 files), 0 already imported, 0 names skipped\n"))
        << copy.err;
    auto copied = Versions("copy");
    ASSERT_EQ(copied.size(), versions.size());
    for (size_t i = 0; i < copied.size(); ++i) {
      SCOPED_TRACE(copied[i].Version);
      EXPECT_EQ(copied[i].Version, versions[i].Version);
      // Equal SumsSHA256 values mean the same names and digests in each version.
      EXPECT_EQ(copied[i].SumsSHA256, versions[i].SumsSHA256) << "same files, names and digests";
      EXPECT_EQ(copied[i].Files.size(), versions[i].Files.size());
    }
    // The service is stopped with SIGTERM and must exit 0.
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
  }

  // A second run finds everything there, a yanked version included.
  cli_.Ok({"yank", "demo", "1.9.0", "broken", "build"});
  ProcResult again = Import({"demo", folderURL(*nginx, "/rel/")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "1.0.0: already imported\n1.9.0: already imported\n1.10.0: already imported\n");
  // No version is fetched again; the yanked 1.9.0 also counts as already imported.
  EXPECT_EQ(again.err, skipped + "0 versions imported (0 files), 3 already imported, 2 names skipped\n");
  EXPECT_EQ(Versions("demo").size(), 3u);
}

TEST_F(ImportCommand, FoldersThatFailHalfwayLeaveTheirVersionOut) {
  REQUIRE_NGINX();
  // Each folder has a good 1.0.0 and a failing 2.0.0 of two files, whose
  // second file (in page order) is the one that fails.
  const std::string good = "good bytes", second = "second file";
  // In page order, tool_2.0.0_amd64.deb sorts before tool_2.0.0_linux_amd64, so the failing file
  // is fetched after one good file of 2.0.0.
  for (const char* dir : {"lie", "half", "nosum", "emptysum"}) {
    release(site_.path() / dir, "tool_1.0.0_linux_amd64", good, "2023-01-01T00:00:00Z");
    release(site_.path() / dir, "tool_2.0.0_amd64.deb", "first file", "2023-02-01T00:00:00Z");
    release(site_.path() / dir, "tool_2.0.0_linux_amd64", second, "2023-02-01T00:00:00Z");
  }
  // lie: the checksum names other bytes.
  WriteFile(site_.path() / "lie/tool_2.0.0_linux_amd64.sha256",
            signing::SHA256Hex("other bytes") + "  tool_2.0.0_linux_amd64\n");
  // nosum: no checksum file at all.
  fs::remove(site_.path() / "nosum/tool_2.0.0_linux_amd64.sha256");
  // emptysum: a checksum file holding only whitespace. It fails with the same mismatch as lie.
  WriteFile(site_.path() / "emptysum/tool_2.0.0_linux_amd64.sha256", " \n");
  // half: nginx answers 500 for its second 2.0.0 file.
  auto nginx = serveFolder(site_.path(), "location = /half/tool_2.0.0_linux_amd64 { return 500; }");
  ASSERT_TRUE(nginx);

  const std::string secondHex = signing::SHA256Hex(second);
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"lie", "2.0.0: tool_2.0.0_linux_amd64: sha256 " + secondHex + " does not match its .sha256 file"},
      {"half", "2.0.0: GET " + folderURL(*nginx, "/half/tool_2.0.0_linux_amd64") + ": 500 Internal Server Error"},
      {"nosum", "2.0.0: tool_2.0.0_linux_amd64.sha256: GET " +
                    folderURL(*nginx, "/nosum/tool_2.0.0_linux_amd64.sha256") + ": 404 Not Found"},
      {"emptysum", "2.0.0: tool_2.0.0_linux_amd64: sha256 " + secondHex + " does not match its .sha256 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    cli_.Ok({"app", "save", c.dir});
    ProcResult r = Import({c.dir, folderURL(*nginx, "/" + c.dir + "/")});
    EXPECT_EQ(r.status, 1);
    // 1.0.0 is imported before 2.0.0 fails, and the run still exits 1.
    EXPECT_EQ(r.out, "1.0.0: imported 1 files\n");
    EXPECT_TRUE(r.err.ends_with("error: " + c.error + "\n")) << r.err;
    // What was imported before stays; nothing of the failing version does.
    EXPECT_EQ(VersionTexts(c.dir), std::vector<std::string>{"1.0.0"});
  }

  // An unknown app fetches nothing.
  ProcResult none = Import({"nope", folderURL(*nginx, "/untouched/")});
  EXPECT_EQ(none.status, 1);
  // The app is checked before any request, so the access log has no request for /untouched/.
  EXPECT_EQ(none.err, "error: app nope: not found\n");
  EXPECT_EQ(nginx->AccessLog().find("/untouched/"), std::string::npos) << nginx->AccessLog();
}

// The targets the stand-in was asked for after its first `before` requests.
std::vector<std::string> targetsSince(StandIn& site, size_t before) {
  auto requests = site.requests();
  std::vector<std::string> out;
  for (size_t i = before; i < requests.size(); ++i) out.push_back(requests[i].target);
  return out;
}

// A folder's listing, then the files fetched from it.
std::vector<std::string> withListing(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<std::string> out = {"/" + folder + "/"};
  out.insert(out.end(), files.begin(), files.end());
  return out;
}

// One autoindex-like line: an anchor, a date and a size of 5, ended by CRLF.
std::string entry(std::string_view name, std::string_view time = "07-Mar-2024 14:05") {
  return fmt::format("<a href=\"{}\">x</a>   {}    5\r\n", name, time);
}

TEST_F(ImportCommand, HostileListings) {
  const std::string bytes = "release bytes";
  const std::string hex = signing::SHA256Hex(bytes);
  // longName is 318 bytes and tooLong 518. escName holds control characters.
  const std::string longName = std::string(300, 'x') + "_1.0.0_linux_amd64";
  const std::string tooLong = std::string(500, 'y') + "_1.0.0_linux_amd64";
  const std::string escName = "\x1b]0;owned\a_1.0.0_linux_amd64";
  // 16 MiB (16777216 bytes), the listing size the "big" error reports.
  const size_t cap = 16 << 20;
  // Folders of the stand-in: their listings, and the files they hold.
  std::map<std::string, std::string> listings = {
      {"/big/", entry("tool_1.0.0_linux_amd64") + std::string(cap + 1 - entry("tool_1.0.0_linux_amd64").size(), ' ')},
      {"/full/", entry("tool_1.0.0_linux_amd64") + std::string(cap - entry("tool_1.0.0_linux_amd64").size(), ' ')},
      {"/esc/", entry("..") + entry("../") + entry("bad\x1b[31m") + entry(escName)},
      {"/long/", entry(longName) + entry(longName + ".sha256")},
      {"/toolong/", entry(tooLong)},
      {"/nul/", entry(std::string("a\0b_1.0.0_linux_amd64", 21))},
      {"/cut/", entry("tool_1.0.0_linux_amd64")},
  };
  // Listings are answered by folder. The /cut/ file is 1 MiB of which only 512 KiB is sent. Every
  // .sha256 gives the digest of `bytes` followed by the name "x", and every other target gives
  // `bytes`.
  StandIn site([&](const HttpExchange& ex) {
    if (auto it = listings.find(ex.target); it != listings.end()) return HttpAnswer{.body = it->second};
    if (ex.target == "/cut/tool_1.0.0_linux_amd64")
      return HttpAnswer{.body = std::string(1 << 20, 'c'), .sendOnly = 1 << 19};
    if (ex.target.ends_with(".sha256")) return HttpAnswer{.body = hex + "  x\n"};
    return HttpAnswer{.body = bytes};
  });

  struct Case {
    std::string folder;
    std::vector<std::string> extra;
    int status;
    std::string out, errEnd;
    std::vector<std::string> versions;
    std::vector<std::string> fetched;  // beside the listing
  } cases[] = {
      // A listing over the cap is refused whole, never cut.
      {"big", {}, 1, "", "error: GET " + site.url() + "/big/: the body is longer than 16777216 bytes\n", {}, {}},
      {"full", {"--dry-run"}, 0, "1.0.0: 1 files\n",
       "1 version to import (1 file), 0 already imported, 0 names skipped\n", {}, {}},
      // Names that no release has are skipped, shown escaped; one that the
      // service would refuse stops its version before anything is fetched.
      {"esc", {}, 1, "",
       "skip ..: not a known release file name\n"
       "skip \"bad\\x1b[31m\": not a known release file name\n"
       "error: 1.0.0: invalid: file name \"\\x1b]0;owned\\a_1.0.0_linux_amd64\"\n",
       {}, {}},
      {"toolong", {}, 1, "", "error: 1.0.0: invalid: file name \"" + tooLong + "\"\n", {}, {}},
      {"nul", {}, 1, "", "error: 1.0.0: invalid: file name \"a\\x00b_1.0.0_linux_amd64\"\n", {}, {}},
      // A long name is fine: it never becomes a local file name.
      {"long", {}, 0, "1.0.0: imported 1 files\n",
       "1 version imported (1 file), 0 already imported, 0 names skipped\n",
       {"1.0.0"}, {"/long/" + longName, "/long/" + longName + ".sha256"}},
      // A body that breaks off is an error; the version is not recorded.
      {"cut", {}, 1, "", "", {}, {"/cut/tool_1.0.0_linux_amd64"}},
  };
  // Each folder gets its own app, and its requests are counted from before its run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    cli_.Ok({"app", "save", c.folder});
    size_t before = site.requests().size();
    std::vector<std::string> args = {c.folder, site.url() + "/" + c.folder};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcResult r = Import(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
    // The rest of the message after this prefix is not compared.
    if (c.folder == "cut") {
      EXPECT_TRUE(r.err.starts_with("error: 1.0.0: Get \"" + site.url() + "/cut/tool_1.0.0_linux_amd64\": "))
          << r.err;
    }
    EXPECT_EQ(VersionTexts(c.folder), c.versions);
    // After the listing, exactly the listed targets must have been fetched. The esc, toolong, nul
    // and many cases fetch nothing.
    EXPECT_EQ(targetsSince(site, before), withListing(c.folder, c.fetched));
  }
}

// What the service would refuse is not downloaded: a file past
// storage.max_file_bytes is cut off there (with or without a
// Content-Length), a version with more files than one may have is refused
// before any of them is fetched.
TEST_F(ImportCommand, StopsAtTheServiceLimits) {
  // A 1 MiB file limit against an 8 MiB body.
  const int64_t limit = 1 << 20;
  const std::string huge(8 << 20, 'h');
  std::string many;
  // 33 entries, t0 to t32, one over the 32 files a version may have.
  for (int i = 0; i <= 32; ++i) many += entry(fmt::format("t{}_1.0.0_linux_amd64", i));
  StandIn site([&](const HttpExchange& ex) {
    if (ex.target == "/sized/" || ex.target == "/unsized/" || ex.target == "/fits/")
      return HttpAnswer{.body = entry("tool_1.0.0_linux_amd64")};
    if (ex.target == "/many/") return HttpAnswer{.body = many};
    // Exactly the limit in size, so it must be accepted. Its checksum file holds only the hex,
    // with no name.
    if (ex.target == "/fits/tool_1.0.0_linux_amd64") return HttpAnswer{.body = huge.substr(0, limit)};
    if (ex.target == "/fits/tool_1.0.0_linux_amd64.sha256")
      return HttpAnswer{.body = signing::SHA256Hex(huge.substr(0, limit))};
    // Everything else is the 8 MiB body. Under /unsized/ it is sent without a Content-Length.
    return HttpAnswer{.body = huge, .noLength = ex.target.starts_with("/unsized/")};
  });
  const std::string tooLarge = "the body is longer than 1048576 bytes (storage.max_file_bytes)";
  struct Case {
    std::string folder;
    int status;
    std::string errEnd;
    std::vector<std::string> fetched;  // beside the listing
  } cases[] = {
      {"sized", 1, "error: 1.0.0: GET " + site.url() + "/sized/tool_1.0.0_linux_amd64: " + tooLarge + "\n",
       {"/sized/tool_1.0.0_linux_amd64"}},
      {"unsized", 1, "error: 1.0.0: GET " + site.url() + "/unsized/tool_1.0.0_linux_amd64: " + tooLarge + "\n",
       {"/unsized/tool_1.0.0_linux_amd64"}},
      {"many", 1, "error: 1.0.0: invalid: a version has 1 to 32 files\n", {}},
      {"fits", 0, "1 version imported (1 file), 0 already imported, 0 names skipped\n",
       {"/fits/tool_1.0.0_linux_amd64", "/fits/tool_1.0.0_linux_amd64.sha256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    cli_.Ok({"app", "save", c.folder});
    size_t before = site.requests().size();
    // Runs the CLI directly to add the file limit to the environment, so TMPDIR is checked below
    // instead of in Import.
    ProcResult r = cli_.Run({"import", c.folder, site.url() + "/" + c.folder + "/"},
                            {{"TMPDIR", tmp_.path().string()},
                             {"DOVRANE_STORAGE_MAX_FILE_BYTES", std::to_string(limit)}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
    EXPECT_EQ(names(tmp_.path()), std::vector<std::string>{});
    // Only the fitting folder records 1.0.0; every refusal records nothing.
    EXPECT_EQ(VersionTexts(c.folder), c.status == 0 ? std::vector<std::string>{"1.0.0"} : std::vector<std::string>{});
    EXPECT_EQ(targetsSince(site, before), withListing(c.folder, c.fetched));
  }
}

TEST_F(ImportCommand, AnInterruptedImportLeavesNothingBehind) {
  // The deb comes first in the listing. Every target the handler does not name, the second file
  // among them, gets 4 MiB sent 1 MiB at a time before stalling.
  std::string first = "first file", second(4 << 20, 's');
  StandIn site([&](const HttpExchange& ex) {
    if (ex.target == "/rel/")
      return HttpAnswer{.body = entry("tool_1.0.0_amd64.deb") + entry("tool_1.0.0_linux_amd64")};
    if (ex.target == "/rel/tool_1.0.0_amd64.deb.sha256") return HttpAnswer{.body = signing::SHA256Hex(first)};
    if (ex.target == "/rel/tool_1.0.0_amd64.deb") return HttpAnswer{.body = first};
    return HttpAnswer{.body = second, .sendOnly = 1 << 20, .stall = true};
  });
  cli_.Ok({"app", "save", "demo"});
  // The child gets the CLI's database and objects path, empty root keys and issuers, and this
  // test's TMPDIR.
  std::vector<std::string> envStrings = ChildEnvironment({{"DOVRANE_DATABASE_PATH", cli_.DBPath()},
                                                          {"DOVRANE_STORAGE_LOCAL_PATH", cli_.Dir() / "objects"},
                                                          {"DOVRANE_SIGNING_ROOT_KEYS", ""},
                                                          {"DOVRANE_CI_ISSUERS", ""},
                                                          {"TMPDIR", tmp_.path().string()}});
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {DovraneBinary(), "import", "demo", site.url() + "/rel/"};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  // Forked by hand, as in the get test, so SIGINT can reach the import while it downloads.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Runs in the CLI's directory, as cli_.Run does.
    if (chdir(cli_.Dir().path().c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the second file has its first part on disk.
  bool seen = false;
  // Recursive, because the temporary file named "1" sits in a subdirectory of TMPDIR. At most 400
  // polls 25 ms apart.
  for (int i = 0; i < 400 && !seen; ++i) {
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      if (e.path().filename() == "1" && fs::file_size(e.path()) > 0) seen = true;
    if (!seen) std::this_thread::sleep_for(25ms);
  }
  // Sent even if the file never appeared, so the child is always reaped.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(seen) << "the second file never appeared";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // TMPDIR is empty although the first file had completed.
  EXPECT_EQ(names(tmp_.path()), std::vector<std::string>{});
  // The first file, already fetched, did not leave version 1.0.0 recorded.
  EXPECT_EQ(VersionTexts("demo"), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovrane::testing
