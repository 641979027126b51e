// Downloads from the real server with curl as the client: a file, its
// SHA256SUMS and signature verified with `dovrane key verify` and with
// Debian's minisign, keys.json and a channel manifest likewise; ranges,
// If-Modified-Since, HEAD, a token app, the index page on "localhost" with
// the default loopback public URL, and a client that hangs up in the middle
// of a large download.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "db/db.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/storage.h"
#include "support/http_client_test_helper.h"
#include "support/testing.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;

// n bytes that do not repeat within a range.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A catalogue made through the service in this process, then served by the
// real binary on the same database and store. Public app "tool" (Ed25519
// key) with 1.0.0 on stable; token app "priv".
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    root_ = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
    appKey_ = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
    WriteFile(dir_ / "root.pub", root_.Public().Text());
    WriteFile(dir_ / "app.pub", appKey_.Public().Text());
    // Larger than what the socket buffers of both ends hold, so that a
    // download is still in progress while the client waits.
    big_ = Noise(24 << 20);
    Catalogue();
    if (HasFatalFailure()) return;
    proc_ = std::make_unique<ServeProcess>(
        std::map<std::string, std::string>{
            {"DOVRANE_SERVER_HOST", "127.0.0.1"},
            {"DOVRANE_SERVER_PORT", std::to_string(port_)},
            {"DOVRANE_SERVER_PUBLIC_URL", base_},
            {"DOVRANE_DATABASE_PATH", dir_ / "dovrane.db"},
            {"DOVRANE_STORAGE_LOCAL_PATH", dir_ / "objects"},
            {"DOVRANE_SIGNING_ROOT_KEYS", root_.Public().Base64()},
            {"DOVRANE_LOG_FORMAT", "json"},
            {"DOVRANE_LOG_LEVEL", ""},
            {"DOVRANE_CI_ISSUERS", " "},
            {"DOVRANE_DEBUG", ""},
        },
        dir_.path().string());
    ASSERT_TRUE(proc_->WaitListening()) << proc_->Log();
  }

  void Catalogue() {
    auto db = db::Open(dir_ / "dovrane.db");
    ASSERT_TRUE(db) << db.error().message();
    config::Config cfg;
    cfg.server.public_url = base_;
    cfg.signing.root_keys = {root_.Public().Base64()};
    auto svc = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg);
    ASSERT_TRUE(svc) << svc.error().message();
    service::Service& s = **svc;
    const service::Actor admin{.CLI = "e2e"};
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
    signing::KeyList list{.Issued = now - 1h, .Expires = now + 24h * 30};
    list.Keys.push_back({appKey_.Public().IdText(), "release", appKey_.Public().Base64(),
                         {"tool", "priv"}});
    std::string doc = list.JSON();
    ASSERT_TRUE(s.PutKeys(admin, doc, signing::Sign(root_, doc, now)));
    ASSERT_TRUE(s.SaveApp(admin, "tool", {.Name = "Tool", .Kind = "binary", .Access = "public"}));
    ASSERT_TRUE(s.SaveApp(admin, "priv", {.Name = "Private", .Kind = "binary", .Access = "token"}));

    auto publish = [&](const std::string& app, const std::string& version,
                       std::vector<std::pair<std::string, std::string>> files) {
      service::PublishInput in{.Version = version};
      std::vector<signing::SumsEntry> sums;
      for (auto& [name, content] : files) {
        std::string path = dir_ / ("spool-" + name);
        WriteFile(path, content);
        in.Files.push_back({name, "linux-amd64", name.ends_with(".tgz") ? "tgz" : "deb", path, ""});
        sums.push_back({name, signing::SHA256Hex(content)});
      }
      in.Sums = signing::Sums(sums);
      in.SumsSignature = signing::Sign(appKey_, in.Sums, now);
      auto v = s.Publish(admin, app, std::move(in));
      ASSERT_TRUE(v) << v.error().message();
      auto draft = s.Draft(admin, app, "stable", version);
      ASSERT_TRUE(draft) << draft.error().message();
      auto moved = s.Promote(admin, app, "stable", *draft, signing::Sign(appKey_, *draft, now));
      ASSERT_TRUE(moved) << moved.error().message();
    };
    publish("tool", "1.0.0", {{"tool_linux_amd64.tgz", big_}, {"tool_amd64.deb", "deb bytes"}});
    publish("priv", "1.0.0", {{"priv.tgz", "private bytes"}});
    auto token = s.CreateToken(admin, "reader", "read", {"priv"}, Duration::zero());
    ASSERT_TRUE(token) << token.error().message();
    token_ = token->text;
  }

  // curl with the given arguments; its standard output is what -w writes.
  ProcResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS"});
    return RunProgram(args, {}, dir_.path().string());
  }
  // Downloads url to a file of this name in the test's folder; the status.
  std::string Get(const std::string& path, const std::string& out,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-o", out, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + path);
    auto r = Curl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  int port_ = 0;
  std::string base_;
  signing::SecretKey root_, appKey_;
  std::string big_, token_;
  std::unique_ptr<ServeProcess> proc_;
};

TEST_F(Downloads, TheChainVerifiesWithDovraneAndMinisign) {
  ASSERT_EQ(Get("/tool/1.0.0/tool_linux_amd64.tgz", "tool_linux_amd64.tgz"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS", "SHA256SUMS"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS.minisig", "SHA256SUMS.minisig"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS.minisig2", "SHA256SUMS.minisig2"), "200");
  ASSERT_EQ(Get("/keys.json", "keys.json"), "200");
  ASSERT_EQ(Get("/keys.json.minisig", "keys.json.minisig"), "200");
  ASSERT_EQ(Get("/tool/channels/stable.json", "stable.json"), "200");
  ASSERT_EQ(Get("/tool/channels/stable.json.minisig", "stable.json.minisig"), "200");
  EXPECT_TRUE(ReadFile(dir_ / "tool_linux_amd64.tgz") == big_);
  EXPECT_EQ(ReadFile(dir_ / "SHA256SUMS.minisig"), ReadFile(dir_ / "SHA256SUMS.minisig2"));

  const std::string cwd = dir_.path().string();
  // The file against SHA256SUMS (the .deb was not downloaded).
  auto sums = RunProgram({"sha256sum", "--check", "--ignore-missing", "SHA256SUMS"}, {}, cwd);
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
  EXPECT_EQ(sums.out, "tool_linux_amd64.tgz: OK\n");

  struct Doc {
    std::string pub, file, sig;
  };
  for (const Doc& d : {Doc{"app.pub", "SHA256SUMS", "SHA256SUMS.minisig"},
                       Doc{"app.pub", "SHA256SUMS", "SHA256SUMS.minisig2"},
                       Doc{"app.pub", "stable.json", "stable.json.minisig"},
                       Doc{"root.pub", "keys.json", "keys.json.minisig"}}) {
    SCOPED_TRACE(d.file + " " + d.sig);
    auto ours = RunDovrane({"key", "verify", d.pub, d.file, "--sig", d.sig}, {}, cwd);
    EXPECT_EQ(ours.status, 0) << ours.err;
    auto theirs = RunProgram({"minisign", "-V", "-p", d.pub, "-m", d.file, "-x", d.sig}, {}, cwd);
    EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;
  }
  EXPECT_NE(ReadFile(dir_ / "stable.json").find("\"version\": \"1.0.0\""), std::string::npos);

  // A changed byte fails both.
  std::string tampered = ReadFile(dir_ / "SHA256SUMS");
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  WriteFile(dir_ / "SHA256SUMS", tampered);
  EXPECT_NE(RunDovrane({"key", "verify", "app.pub", "SHA256SUMS", "--sig", "SHA256SUMS.minisig"},
                       {}, cwd).status, 0);
  EXPECT_NE(RunProgram({"minisign", "-V", "-p", "app.pub", "-m", "SHA256SUMS", "-x",
                        "SHA256SUMS.minisig"}, {}, cwd).status, 0);
}

TEST_F(Downloads, RangesConditionalsAndHead) {
  const std::string file = "/tool/1.0.0/tool_linux_amd64.tgz";
  EXPECT_EQ(Get(file, "part", {"-r", "1000-1999"}), "206");
  EXPECT_EQ(ReadFile(dir_ / "part"), big_.substr(1000, 1000));
  EXPECT_EQ(Get(file, "tail", {"-r", "-10"}), "206");
  EXPECT_EQ(ReadFile(dir_ / "tail"), big_.substr(big_.size() - 10));
  EXPECT_EQ(Get(file, "several", {"-r", "0-1,5-6"}), "200");
  EXPECT_TRUE(ReadFile(dir_ / "several") == big_);
  EXPECT_EQ(Get(file, "past", {"-r", fmt::format("{}-", big_.size())}), "416");
  EXPECT_EQ(ReadFile(dir_ / "past"), "{\"error\":\"range not satisfiable\"}\n");

  // curl -z sends If-Modified-Since: the versioned path answers 304, the
  // latest shortcut (which a rollback can turn older) the file.
  const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";
  EXPECT_EQ(Get(file, "unchanged", {"-z", later}), "304");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "unchanged"));
  EXPECT_EQ(Get("/tool/latest/linux-amd64.tgz", "latest", {"-z", later}), "200");
  EXPECT_TRUE(ReadFile(dir_ / "latest") == big_);

  auto head = Curl({"-I", base_ + file});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find(fmt::format("Content-Length: {}", big_.size())), std::string::npos);
  EXPECT_NE(head.out.find("Content-Disposition: attachment; filename=\"tool_linux_amd64.tgz\""),
            std::string::npos);
}

TEST_F(Downloads, TokenAppAndTheIndexOnLocalhost) {
  EXPECT_EQ(Get("/priv/1.0.0/priv.tgz", "denied"), "404");
  EXPECT_EQ(ReadFile(dir_ / "denied"), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(Get("/priv/1.0.0/priv.tgz", "priv.tgz", {"-u", ":" + token_}), "200");
  EXPECT_EQ(ReadFile(dir_ / "priv.tgz"), "private bytes");

  // The public URL names 127.0.0.1; a browser given "localhost" sees the
  // same pages.
  auto page = Curl({"-w", "\n%{http_code} %{content_type}",
                    fmt::format("http://localhost:{}/", port_)});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("<h1>Dovrane</h1>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<a href=\"/tool/\">Tool</a>"), std::string::npos);
  EXPECT_NE(page.out.find("\n200 text/html; charset=UTF-8"), std::string::npos);
  auto listing = Curl({"-w", "\n%{http_code}", fmt::format("http://localhost:{}/tool/", port_)});
  EXPECT_NE(listing.out.find("\n200"), std::string::npos);
  auto foreign = Curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Host: example.org",
                       base_ + "/"});
  EXPECT_EQ(foreign.out, "404");
}

TEST_F(Downloads, AHangUpMidDownloadFreesTheDescriptor) {
  const std::string file = "/tool/1.0.0/tool_linux_amd64.tgz";
  // Once, so that the database readers and the store are open already.
  EXPECT_EQ(Get(file, "warm"), "200");
  const pid_t pid = proc_->Pid();
  const int before = OpenFds(pid);
  for (int round = 0; round < 3; ++round) {
    RawConn c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", file)));
    ASSERT_TRUE(c.WaitData());
    // The answer is larger than the socket buffers, so the server is still
    // sending: its descriptors include the connection and the file.
    EXPECT_GE(OpenFds(pid), before + 2);
    c.Close();
  }
  int now = OpenFds(pid);
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(20ms);
    now = OpenFds(pid);
  }
  EXPECT_EQ(now, before);
}

}  // namespace
}  // namespace dovrane::testing
