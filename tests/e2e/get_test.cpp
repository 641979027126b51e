// get through the real binary against a stand-in service that serves real
// signed documents, then each link of the chain tampered with in turn: every
// refusal names the broken link, writes nothing and leaves no temporary
// file, also when the download is interrupted.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli/get.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "support/http_stand_in.h"
#include "support/testing.h"
#include "util/json.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using signing::KeyAlgorithm;

// Bytes of demo.bin in 1.2.3. Its digest goes into SHA256SUMS and its size into the app document,
// and tests compare written files against it. It is 16 bytes, which the size cases rely on.
const std::string kBin = "the real binary\n";
// Served only as demo.bin of 1.0.0, the version the manifest lists as yanked, so a run that writes
// these bytes must have fetched 1.0.0.
const std::string kOld = "the yanked binary\n";

// What the stand-in serves, by request target; anything else is a 404.
using Site = std::map<std::string, std::string>;

// Each test gets fresh keys and a fresh good_ site. Cases copy good_ and change one entry, so
// every other link stays validly signed.
class GetCommand : public ::testing::Test {
 protected:
  // now_ must be set before Build, because Keys, Manifest and every Sign call read it.
  void SetUp() override {
    root_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    otherRoot_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    appKey_ = signing::GenerateSecretKey(KeyAlgorithm::kSLHDSA);
    stranger_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    // Truncated to whole seconds, so times written into documents carry no fraction. This lets
    // expected messages built with FormatRFC3339 match the command's output exactly.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
    good_ = Build();
  }

  // Issued an hour ago, with expiry left to the caller. Build passes now_ plus 30 days, and the
  // "keys.json expired" case passes now_ minus one second.
  std::string Keys(Time expires) const {
    signing::KeyList list{.Issued = now_ - 1h, .Expires = expires};
    // appKey_ is listed for app "demo" only, so only it may sign demo's SHA256SUMS and manifest.
    list.Keys.push_back({appKey_.Public().IdText(), "release", appKey_.Public().Base64(), {"demo"}});
    // The stranger signs for another app only.
    list.Keys.push_back({stranger_.Public().IdText(), "other", stranger_.Public().Base64(), {"other"}});
    return list.JSON();
  }
  // Digests each file's bytes with SHA256Hex and lets signing::Sums format the list, keeping the
  // order given.
  static std::string SumsOf(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<signing::SumsEntry> e;
    for (const auto& [name, bytes] : files) e.push_back({name, signing::SHA256Hex(bytes)});
    return signing::Sums(e);
  }
  // Binds channel stable of demo to 1.2.3 through the SHA-256 of the exact SHA256SUMS bytes. It is
  // valid from an hour ago to a day ahead. Any change to those bytes needs a new manifest, and the
  // "re-signed but not the manifest's" case relies on leaving it stale.
  signing::Manifest Manifest(const std::string& sums) const {
    return {.App = "demo", .Channel = "stable", .Serial = 3, .Issued = now_ - 1h,
            .Expires = now_ + 24h, .Version = "1.2.3", .SumsSHA256 = signing::SHA256Hex(sums),
            .Yanked = {"1.0.0"}};
  }
  // The app document: 1.0.0 (yanked) only when yanked versions are asked for.
  // binSize is the size announced for demo.bin of 1.2.3; below 0: none.
  static std::string AppDoc(bool withYanked, const std::string& binName = "demo.bin",
                            int64_t binSize = static_cast<int64_t>(kBin.size())) {
    // Builds the document the service API returns. The object, array and member calls must nest in
    // matching Begin and End pairs for Take to give valid JSON.
    JsonWriter w;
    w.BeginObject().Member("slug", "demo").Key("versions").BeginArray();
    w.BeginObject().Member("version", "1.2.3").Key("files").BeginArray();
    // Only this entry carries the machine's own platform, which makes it the file a plain `get
    // demo` picks.
    w.BeginObject().Member("name", binName).Member("platform", cli::MachinePlatform()).Member("format", "bin");
    // A negative binSize leaves out "size" altogether, as in the "no size announced" case.
    if (binSize >= 0) w.Member("size", binSize);
    w.EndObject();
    // Listed and summed, but never served by the site.
    w.BeginObject().Member("name", "demo-other.bin").Member("platform", "linux-other").Member("format", "bin")
        .Member("size", 5).EndObject();
    w.BeginObject().Member("name", "demo.deb").Member("platform", "linux-other").Member("format", "deb")
        .Member("size", 3).EndObject();
    w.EndArray().EndObject();
    // The yanked 1.0.0 appears only in the document the site serves for ?yanked=true. Tests that
    // change the app document replace only that entry.
    if (withYanked) {
      w.BeginObject().Member("version", "1.0.0").Member("yanked", true).Key("files").BeginArray();
      w.BeginObject().Member("name", "demo.bin").Member("platform", "any").Member("format", "bin")
          .Member("size", static_cast<int64_t>(kOld.size())).EndObject();
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
  }

  // A service in order: stable on 1.2.3 (three files), 1.0.0 yanked.
  const Site& Good() const { return good_; }
  // Order matters: keys.json is signed by root_, and the manifest is built from the same sums
  // string that SetSums serves and signs.
  Site Build() const {
    Site s;
    std::string keys = Keys(now_ + 24h * 30);
    s["/keys.json"] = keys;
    // Signed by root_, which Env lists second, after otherRoot_.
    s["/keys.json.minisig"] = signing::Sign(root_, keys, now_);
    std::string sums = SumsOf({{"demo.bin", kBin}, {"demo-other.bin", "other"}, {"demo.deb", "deb"}});
    SetSums(s, "1.2.3", sums, appKey_);
    SetManifest(s, Manifest(sums), appKey_);
    // 1.0.0 gets a signed SHA256SUMS but no manifest of its own.
    SetSums(s, "1.0.0", SumsOf({{"demo.bin", kOld}}), appKey_);
    s["/demo/1.2.3/demo.bin"] = kBin;
    s["/demo/1.2.3/demo.deb"] = "deb";
    s["/demo/1.0.0/demo.bin"] = kOld;
    s["/api/v1/apps/demo"] = AppDoc(false);
    s["/api/v1/apps/demo?yanked=true"] = AppDoc(true);
    return s;
  }
  // The signature is made by `by` at now_ over exactly the bytes served, so changing the sums
  // without calling this again leaves a signature that no longer verifies.
  void SetSums(Site& s, const std::string& version, const std::string& sums,
               const signing::SecretKey& by) const {
    s["/demo/" + version + "/SHA256SUMS"] = sums;
    s["/demo/" + version + "/SHA256SUMS.minisig"] = signing::Sign(by, sums, now_);
  }
  // The canonical bytes are both served and signed, so the signature covers exactly what the
  // command downloads.
  void SetManifest(Site& s, const signing::Manifest& m, const signing::SecretKey& by) const {
    std::string bytes = m.Canonical();
    s["/demo/channels/stable.json"] = bytes;
    s["/demo/channels/stable.json.minisig"] = signing::Sign(by, bytes, now_);
  }

  // The site is moved into the handler, so later changes to the caller's map never reach a running
  // server. Unknown targets get a 404 with a text body.
  static std::unique_ptr<StandIn> Serve(Site site) {
    return std::make_unique<StandIn>([site = std::move(site)](const HttpExchange& ex) {
      auto it = site.find(ex.target);
      if (it == site.end()) return HttpAnswer{.status = 404, .body = "404 page not found\n"};
      return HttpAnswer{.body = it->second};
    });
  }
  // The trailing slash is added to the URL. Root keys are separated by a comma, a newline and a
  // space, with the untrusted-for-anything otherRoot_ first. A run therefore succeeds only if that
  // list is split and each key is tried.
  std::map<std::string, std::string> Env(const StandIn& server) const {
    return {{"DOVRANE_URL", server.url() + "/"},
            {"DOVRANE_SIGNING_ROOT_KEYS", otherRoot_.Public().Base64() + ",\n " + root_.Public().Base64()},
            {"DOVRANE_TOKEN", ""}};
  }
  // The names in dir, sorted.
  static std::vector<std::string> Names(const TempDir& dir) {
    // Only the top level and only names. Sorting keeps the comparison independent of directory
    // order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // root_ signs keys.json and otherRoot_ signs nothing but is trusted. appKey_ (SLH-DSA) signs
  // SHA256SUMS and manifests. stranger_ is listed in keys.json for app "other" only.
  signing::SecretKey root_, otherRoot_, appKey_, stranger_;
  Time now_;
  Site good_;
};

TEST_F(GetCommand, WritesTheVerifiedFile) {
  auto server = Serve(Good());
  TempDir dir;
  // The working directory is the temp dir, so the default output name demo.bin lands there.
  auto r = RunDovrane({"get", "demo"}, Env(*server), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The line shows the first 16 hex digits of the digest and the ID of the key that signed.
  EXPECT_EQ(r.out, fmt::format("demo 1.2.3: demo.bin \u2192 demo.bin (SHA-256 {}, signed by {})\n",
                               signing::SHA256Hex(kBin).substr(0, 16), appKey_.Public().IdText()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "demo.bin"), kBin);
  // A bin is written executable, 0755.
  EXPECT_EQ(fs::status(dir / "demo.bin").permissions(), static_cast<fs::perms>(0755));
  // Nothing but the output is left in the directory, so no temporary file remains.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"demo.bin"});

  // A deb is not executable; --output names the file.
  auto deb = RunDovrane({"get", "demo", "--format", "deb", "-o", "pkg.deb"}, Env(*server), dir.path());
  ASSERT_EQ(deb.status, 0) << deb.err;
  EXPECT_EQ(ReadFile(dir / "pkg.deb"), "deb");
  // A deb is written 0644.
  EXPECT_EQ(fs::status(dir / "pkg.deb").permissions(), static_cast<fs::perms>(0644));

  // A yanked version still downloads by name.
  TempDir old;
  // A separate directory, so this run's demo.bin does not meet the one already written.
  auto yanked = RunDovrane({"get", "demo", "--version", "1.0.0"}, Env(*server), old.path());
  ASSERT_EQ(yanked.status, 0) << yanked.err;
  EXPECT_EQ(ReadFile(old / "demo.bin"), kOld);
  // No manifest is read for a named version.
  int manifests = 0;
  // requests() holds the requests of all three runs. The count stays at four only if the --version
  // run asked for neither stable.json nor its signature.
  for (const auto& ex : server->requests()) manifests += ex.target.find("channels") != std::string::npos;
  EXPECT_EQ(manifests, 4);  // two of each of the first two runs
}

TEST_F(GetCommand, RefusesEveryBrokenLink) {
  std::string bad = "a tampered binary\n";
  struct Case {
    std::string name;
    std::function<void(Site&)> tamper;
    std::string err;  // the whole message, or its beginning when it ends in "…"
    std::vector<std::string> args = {};
  };
  // Each case breaks one link of an otherwise good site. The expected message must name that link.
  const Case cases[] = {
      {"tampered file",
       [&](Site& s) {
         // The app document is given the tampered size too, so the size check passes and the
         // digest comparison is what refuses.
         s["/demo/1.2.3/demo.bin"] = bad;
         s["/api/v1/apps/demo?yanked=true"] = AppDoc(true, "demo.bin", static_cast<int64_t>(bad.size()));
       },
       fmt::format("error: /demo/1.2.3/demo.bin: SHA-256 {}, SHA256SUMS says {}; nothing written\n",
                   signing::SHA256Hex(bad), signing::SHA256Hex(kBin))},
      {"tampered SHA256SUMS",
       [&](Site& s) {
         s["/demo/1.2.3/demo.bin"] = bad;
         std::string& sums = s["/demo/1.2.3/SHA256SUMS"];
         // The digest is swapped in place (64 hex characters) without re-signing, so the existing
         // signature no longer covers the served bytes.
         sums.replace(sums.find(signing::SHA256Hex(kBin)), 64, signing::SHA256Hex(bad));
       },
       "error: demo 1.2.3 SHA256SUMS: signature not accepted: \u2026"},
      {"SHA256SUMS re-signed but not the manifest's",
       [&](Site& s) {
         // Sums for the bad file are validly signed by the app key. The manifest still carries the
         // digest of the old sums, so only that comparison can refuse.
         SetSums(s, "1.2.3", SumsOf({{"demo.bin", bad}}), appKey_);
         s["/demo/1.2.3/demo.bin"] = bad;
       },
       "error: SHA256SUMS of 1.2.3 is not the one the manifest names\n"},
      {"manifest signed by a key not listed for the app",
       [&](Site& s) {
         // Correct content, signed by stranger_. Its key is in keys.json but only for "other", so
         // the error names stranger_'s key ID.
         SetManifest(s, Manifest(s["/demo/1.2.3/SHA256SUMS"]), stranger_);
       },
       "error: stable manifest: signature not accepted: no trusted key " +
           stranger_.Public().IdText() + " verifies it\n"},
      {"expired manifest",
       [&](Site& s) {
         signing::Manifest m = Manifest(s["/demo/1.2.3/SHA256SUMS"]);
         m.Expires = now_ - 1min;
         // Validly signed by the app key, so expiry alone refuses it.
         SetManifest(s, m, appKey_);
       },
       "error: the stable manifest expired at " + FormatRFC3339(now_ - 1min) + "\n"},
      {"manifest of another channel",
       [&](Site& s) {
         signing::Manifest m = Manifest(s["/demo/1.2.3/SHA256SUMS"]);
         m.Channel = "beta";
         // Channel beta, validly signed, while the command reads stable.
         SetManifest(s, m, appKey_);
       },
       "error: the manifest is for demo/beta\n"},
      {"keys.json signed by another root",
       [&](Site& s) {
         // stranger_ is in keys.json but is no root, so the signature over keys.json is refused.
         s["/keys.json.minisig"] = signing::Sign(stranger_, s["/keys.json"], now_);
       },
       "error: keys.json: signature not accepted: no trusted key " + stranger_.Public().IdText() +
           " verifies it\n"},
      {"keys.json unsigned", [&](Site& s) { s.erase("/keys.json.minisig"); },
       "error: /keys.json is not signed: GET /keys.json.minisig: 404 Not Found\n"},
      {"keys.json expired",
       [&](Site& s) {
         s["/keys.json"] = Keys(now_ - 1s);
         // Re-signed by root_, so only the expiry one second ago is left to refuse.
         s["/keys.json.minisig"] = signing::Sign(root_, s["/keys.json"], now_);
       },
       "error: keys.json expired at " + FormatRFC3339(now_ - 1s) + "\n"},
      {"app not in keys.json", [&](Site&) {}, "error: keys.json lists no key for nope\n",
       {"get", "nope"}},
      {"file missing", [&](Site& s) { s.erase("/demo/1.2.3/demo.bin"); },
       "error: GET /demo/1.2.3/demo.bin: 404 Not Found\n"},
      {"a name that is no plain file name",
       [&](Site& s) {
         // The name ".." is put in both the app document and the sums, and the manifest is
         // rebuilt, so every signature and digest holds. Only the name check can refuse.
         s["/api/v1/apps/demo?yanked=true"] = AppDoc(true, "..");
         std::string sums = SumsOf({{"..", kBin}, {"demo-other.bin", "other"}, {"demo.deb", "deb"}});
         SetSums(s, "1.2.3", sums, appKey_);
         SetManifest(s, Manifest(sums), appKey_);
       },
       "error: the service names the file \"..\", which is not a plain file name; pass --output\n"},
      {"unknown version",
       [&](Site& s) { SetSums(s, "9.9.9", SumsOf({{"demo.bin", kBin}}), appKey_); },
       "error: demo has no version 9.9.9\n",
       {"get", "demo", "--version", "9.9.9"}},
  };
  // Every case runs on its own server and directory, and must exit 1 with nothing on standard
  // output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the good site, so one case's tampering never reaches the next.
    Site site = Good();
    c.tamper(site);
    auto server = Serve(site);
    TempDir dir;
    // A file already at the default output name must be left exactly as it was.
    WriteFile(dir / "demo.bin", "left alone");
    auto r = RunDovrane(c.args.empty() ? std::vector<std::string>{"get", "demo"} : c.args,
                        Env(*server), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // U+2026 takes three bytes in UTF-8. Dropping the last three bytes turns "… not accepted: …"
    // into the prefix that the actual error must start with.
    if (c.err.ends_with("\u2026"))
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    // The earlier file is unchanged and no temporary file is left.
    EXPECT_EQ(ReadFile(dir / "demo.bin"), "left alone");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"demo.bin"});
  }
}

TEST_F(GetCommand, UsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"get", "demo"}, {{"DOVRANE_URL", ""}}, "error: no service URL: pass --url or set DOVRANE_URL\n"},
      {{"get", "demo", "--url", "http://127.0.0.1:9"}, {{"DOVRANE_SIGNING_ROOT_KEYS", " , "}},
       "error: no root public key: pass --root-key or set DOVRANE_SIGNING_ROOT_KEYS\n"},
      {{"get"}, {}, "error: accepts 1 arg(s), received 0\n"},
  };
  // The second case's DOVRANE_SIGNING_ROOT_KEYS holds only separators and is refused like an unset
  // variable.
  for (const auto& c : cases) {
    auto r = RunDovrane(c.args, c.env, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // --root-key replaces the environment's keys.
  auto bad = RunDovrane({"get", "demo", "--url", "http://127.0.0.1:9", "--root-key", "bm90IGEga2V5"},
                        {{"DOVRANE_SIGNING_ROOT_KEYS", root_.Public().Base64()}}, dir.path());
  // The environment holds a valid root key, yet the run fails on the --root-key value. The
  // environment's keys are not used once the flag is given.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("error: minisign public key: ")) << bad.err;
}

// An output that exists and is no regular file is never replaced: a FIFO
// (as a device) is written into once the file checked out, a directory
// receives the file under its name, a socket is refused.
TEST_F(GetCommand, OutputsThatAreNotRegularFiles) {
  auto server = Serve(Good());
  // tmp becomes TMPDIR, so any temporary file the command makes there can be checked for
  // afterwards.
  TempDir dir, tmp;
  auto env = Env(*server);
  env["TMPDIR"] = tmp.path().string();
  // The tail every success line in this test shares.
  const std::string said = fmt::format(" (SHA-256 {}, signed by {})\n", signing::SHA256Hex(kBin).substr(0, 16),
                                       appKey_.Public().IdText());

  // Held open for reading and writing, so the command's open does not wait
  // and what it wrote can be read back once it is done.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // O_NONBLOCK keeps this open from waiting for a writer. kBin's 16 bytes fit in the pipe's
  // buffer, so the command's write completes before anything is read.
  int pipe = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  auto r = RunDovrane({"get", "demo", "-o", "pipe"}, env, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "demo 1.2.3: demo.bin \u2192 pipe" + said);
  char buf[256];
  // One non-blocking read. n is -1 if the pipe is empty, and the clamp to 0 below turns that into
  // an empty string rather than a negative length.
  ssize_t n = ::read(pipe, buf, sizeof buf);
  ::close(pipe);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kBin);
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(Names(tmp), std::vector<std::string>{});  // the temporary file went

  // An existing directory as output: the file is written inside it under the service's name.
  fs::create_directory(dir / "bin");
  auto in = RunDovrane({"get", "demo", "-o", "bin"}, env, dir.path());
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "demo 1.2.3: demo.bin \u2192 bin/demo.bin" + said);
  EXPECT_EQ(ReadFile(dir / "bin/demo.bin"), kBin);

  // A link is followed to what it names: the link stays a link.
  fs::create_symlink("pipe", dir / "to-pipe");
  WriteFile(dir / "file", "old");
  fs::create_symlink("file", dir / "to-file");
  // Reopened because the earlier descriptor was closed after the first read.
  pipe = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  auto viaLink = RunDovrane({"get", "demo", "-o", "to-pipe"}, env, dir.path());
  EXPECT_EQ(viaLink.status, 0) << viaLink.err;
  n = ::read(pipe, buf, sizeof buf);
  ::close(pipe);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kBin);
  auto toFile = RunDovrane({"get", "demo", "-o", "to-file"}, env, dir.path());
  EXPECT_EQ(toFile.status, 0) << toFile.err;
  // Writing through to-file replaced the contents "old" of the regular file it names.
  EXPECT_EQ(ReadFile(dir / "file"), kBin);
  EXPECT_TRUE(fs::is_symlink(dir / "to-pipe"));
  EXPECT_TRUE(fs::is_symlink(dir / "to-file"));

  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  // sun_path must hold the path and its NUL, which memcpy copies with size()+1.
  ASSERT_LT(sockPath.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding creates the socket file. It is never listened on, so only its file type can make the
  // command refuse.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto refused = RunDovrane({"get", "demo", "-o", "sock"}, env, dir.path());
  ::close(sock);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: sock is a socket; nothing written\n");
  EXPECT_TRUE(fs::is_socket(dir / "sock"));
  // The directory holds exactly what the test made: the fixture's outputs went into bin and file,
  // and no temporary names remain.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"bin", "file", "pipe", "sock", "to-file", "to-pipe"}));
}

// --root-key takes a key's text or the path of its .pub file.
TEST_F(GetCommand, RootKeyAsTextOrFile) {
  auto server = Serve(Good());
  TempDir dir, keys;
  WriteFile(keys / "root.pub", root_.Public().Text());
  WriteFile(keys / "junk", "not a key\n");
  struct Case {
    std::string value;
    std::string errStart;  // "" : success
  } cases[] = {
      {keys / "root.pub", ""},
      {root_.Public().Text(), ""},
      {root_.Public().Base64(), ""},
      {keys / "junk", "error: " + (keys / "junk") + ": minisign public key: "},
      {keys / "missing.pub", "error: open " + (keys / "missing.pub") + ": "},
      {"not-a-key", "error: minisign public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Removed before every case, so a success writes afresh and a failure is checked for absence
    // against this case alone.
    fs::remove(dir / "demo.bin");
    // The environment's root keys are emptied, so the --root-key value is the only root. The URL
    // here has no trailing slash, unlike Env's.
    auto r = RunDovrane({"get", "demo", "--root-key", c.value}, {{"DOVRANE_URL", server->url()},
                        {"DOVRANE_SIGNING_ROOT_KEYS", ""}, {"DOVRANE_TOKEN", ""}}, dir.path());
    if (c.errStart.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(dir / "demo.bin"), kBin);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
      EXPECT_FALSE(fs::exists(dir / "demo.bin"));
    }
  }
}

// A service that sends more than the app document announced is cut off
// there: with a Content-Length before anything is written, without one as
// soon as the body passes the size; nothing is left behind either way.
TEST_F(GetCommand, RefusesABodyLongerThanAnnounced) {
  // kBin followed by 8 MiB (8 << 20 bytes) of 'x'. Its first 16 bytes are the real file, so only
  // the length gives it away.
  const std::string endless = kBin + std::string(8 << 20, 'x');
  const std::string refusal = fmt::format(
      "error: /demo/1.2.3/demo.bin: the service sends more than the {} bytes its app document announces; "
      "nothing written\n",
      kBin.size());
  struct Case {
    std::string name;
    std::string body;
    bool noLength;
    int64_t announced;  // below 0: no size in the app document
    std::string err;
  } cases[] = {
      {"longer body with its Content-Length", endless, false, static_cast<int64_t>(kBin.size()), refusal},
      {"longer body without a Content-Length", endless, true, static_cast<int64_t>(kBin.size()), refusal},
      {"the file itself, announced smaller", kBin, true, 5,
       "error: /demo/1.2.3/demo.bin: the service sends more than the 5 bytes its app document announces; "
       "nothing written\n"},
      {"no size announced", kBin, false, -1,
       "error: the app document announces no size for demo 1.2.3 demo.bin; nothing written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site = Good();
    // The announced size goes into the ?yanked=true app document; -1 leaves it out.
    site["/api/v1/apps/demo?yanked=true"] = AppDoc(true, "demo.bin", c.announced);
    // Captures site and c by reference. Both outlive the server, which is destroyed at the end of
    // each iteration. demo.bin is answered with the case's body, with or without a Content-Length.
    auto server = std::make_unique<StandIn>([&site, &c](const HttpExchange& ex) {
      if (ex.target == "/demo/1.2.3/demo.bin") return HttpAnswer{.body = c.body, .noLength = c.noLength};
      auto it = site.find(ex.target);
      // Unknown targets get a bare 404 with no body.
      if (it == site.end()) return HttpAnswer{.status = 404};
      return HttpAnswer{.body = it->second};
    });
    TempDir dir;
    WriteFile(dir / "demo.bin", "left alone");
    auto r = RunDovrane({"get", "demo"}, Env(*server), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(dir / "demo.bin"), "left alone");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"demo.bin"});
  }
  // The size announced is the file's: it downloads.
  auto server = Serve(Good());
  TempDir dir;
  auto r = RunDovrane({"get", "demo"}, Env(*server), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "demo.bin"), kBin);
}

TEST_F(GetCommand, AnInterruptedDownloadLeavesNoTemporaryFile) {
  Site site = Good();
  // 4 MiB, announced at its real size, so no size check can end the download before the test
  // interrupts it.
  std::string big(4 << 20, 'x');
  site["/demo/1.2.3/demo.bin"] = big;
  site["/api/v1/apps/demo?yanked=true"] = AppDoc(true, "demo.bin", static_cast<int64_t>(big.size()));
  // demo.bin is answered with sendOnly set to 1 MiB and stall set. The test then waits for a
  // partly filled temporary file.
  auto stalling = std::make_unique<StandIn>([site](const HttpExchange& ex) {
    auto it = site.find(ex.target);
    if (it == site.end()) return HttpAnswer{.status = 404};
    if (ex.target == "/demo/1.2.3/demo.bin")
      return HttpAnswer{.body = it->second, .sendOnly = 1 << 20, .stall = true};
    return HttpAnswer{.body = it->second};
  });
  TempDir dir;
  // Forked and exec'd by hand rather than through RunDovrane, so the test can signal the process
  // while it runs. The char* vectors point into envStrings and argv, which live until after the
  // fork.
  std::vector<std::string> envStrings = ChildEnvironment(Env(*stalling));
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = DovraneBinary();
  std::vector<std::string> argv = {bin, "get", "demo"};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output and error go to /dev/null, so nothing mixes with the test's
    // output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The command writes its temporary file beside the output, so it must run in dir for the
    // polling loop to see it.
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    // _exit rather than exit, so a failed exec does not run the test process's exit handlers in
    // the child.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the temporary file has the first part of the body.
  bool seen = false;
  // At most 400 polls 25 ms apart, about 10 seconds.
  for (int i = 0; i < 400 && !seen; ++i) {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".dovrane-get-") && fs::file_size(e.path()) > 0)
        seen = true;
    if (!seen) std::this_thread::sleep_for(25ms);
  }
  // Sent even if no temporary file was seen, so the child never outlives the test.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(seen) << "no temporary file appeared";
  // Both conditions are required: the process ended by SIGINT and its temporary file is gone.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // Empty: neither the output nor a temporary file exists.
  EXPECT_EQ(Names(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovrane::testing
