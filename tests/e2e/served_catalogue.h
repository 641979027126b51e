// A catalogue made through the service in the test's process, then served
// by the real binary (`dovrane serve` on a loopback port) on the same
// database and local store. Shared by the download and browser tests.
//
//   tool "Tool", public, Ed25519 app key: 0.9.0 unsigned (tool_0.9.0.deb);
//        1.0.0 signed, with notes (tool_linux_amd64.tgz of 24 MiB,
//        tool_amd64.deb); stable on 1.0.0
//   priv "Private", token app: 1.0.0 signed (priv.tgz); stable on 1.0.0;
//        token_ covers it
//   mirror.test/pub/: tool's files as an autoindex folder
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/storage.h"
#include "support/http_client_test_helper.h"
#include "support/pg_server.h"
#include "support/testing.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::testing {

// n bytes that do not repeat within a range.
inline std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

class ServedCatalogue : public ::testing::Test {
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
    std::map<std::string, std::string> env = {
        {"DOVRANE_SERVER_HOST", "127.0.0.1"},
        {"DOVRANE_SERVER_PORT", std::to_string(port_)},
        {"DOVRANE_SERVER_PUBLIC_URL", base_},
        {"DOVRANE_STORAGE_LOCAL_PATH", dir_ / "objects"},
        {"DOVRANE_SIGNING_ROOT_KEYS", root_.Public().Base64()},
        {"DOVRANE_LOG_FORMAT", "json"},
        {"DOVRANE_LOG_LEVEL", ""},
        {"DOVRANE_CI_ISSUERS", " "},
        {"DOVRANE_DEBUG", ""},
    };
    env.merge(CatalogueEnv(dir_ / "dovrane.db"));
    proc_ = std::make_unique<ServeProcess>(env, dir_.path().string());
    ASSERT_TRUE(proc_->WaitListening()) << proc_->Log();
  }

  void Catalogue() {
    auto db = OpenCatalogue(dir_ / "dovrane.db");
    ASSERT_TRUE(db) << db.error().message();
    config::Config cfg;
    cfg.server.public_url = base_;
    cfg.signing.root_keys = {root_.Public().Base64()};
    auto svc = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg);
    ASSERT_TRUE(svc) << svc.error().message();
    service::Service& s = **svc;
    const service::Actor admin{.CLI = "e2e"};
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
    signing::KeyList list{.Issued = now - std::chrono::hours(1), .Expires = now + std::chrono::hours(24 * 30)};
    list.Keys.push_back({appKey_.Public().IdText(), "release", appKey_.Public().Base64(),
                         {"tool", "priv"}});
    std::string doc = list.JSON();
    ASSERT_TRUE(s.Keys().Put(admin, doc, signing::Sign(root_, doc, now)));
    ASSERT_TRUE(s.Apps().Save(admin, "tool", {.Name = "Tool", .Kind = "binary", .Access = "public"}));
    ASSERT_TRUE(s.Apps().Save(admin, "priv", {.Name = "Private", .Kind = "binary", .Access = "token"}));

    // Signed versions are promoted to stable; an unsigned one only stored.
    auto publish = [&](const std::string& app, const std::string& version,
                       std::vector<std::pair<std::string, std::string>> files, bool sign,
                       std::string notes) {
      service::PublishInput in{.Version = version, .Notes = std::move(notes)};
      std::vector<signing::SumsEntry> sums;
      for (auto& [name, content] : files) {
        std::string path = dir_ / ("spool-" + name);
        WriteFile(path, content);
        in.Files.push_back({name, "linux-amd64", name.ends_with(".tgz") ? "tgz" : "deb", path, ""});
        sums.push_back({name, signing::SHA256Hex(content)});
      }
      if (sign) {
        in.Sums = signing::Sums(sums);
        in.SumsSignature = signing::Sign(appKey_, in.Sums, now);
      }
      auto v = s.Versions().Publish(admin, app, std::move(in));
      ASSERT_TRUE(v) << v.error().message();
      if (!sign) return;
      auto draft = s.Channels().Draft(admin, app, "stable", version);
      ASSERT_TRUE(draft) << draft.error().message();
      auto moved = s.Channels().Promote(admin, app, "stable", *draft, signing::Sign(appKey_, *draft, now));
      ASSERT_TRUE(moved) << moved.error().message();
    };
    publish("tool", "0.9.0", {{"tool_0.9.0.deb", "old deb bytes"}}, false, "");
    publish("tool", "1.0.0", {{"tool_linux_amd64.tgz", big_}, {"tool_amd64.deb", "deb bytes"}},
            true, "First stable release.\nFixes & <improvements>.");
    publish("priv", "1.0.0", {{"priv.tgz", "private bytes"}}, true, "");
    ASSERT_TRUE(s.Domains().Save(admin, {"mirror.test", "/pub/", "tool", "autoindex", ""}));
    auto token = s.Tokens().Create(admin, "reader", "read", {"priv"}, Duration::zero());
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

}  // namespace dovrane::testing
