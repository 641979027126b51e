// A service ready to publish: root and app keys with a keys document in
// force, a store whose writes a test can interpose on, and helpers that
// write upload files and sign their SHA256SUMS. Shared by the publishing
// and version-query tests.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "access_fixture.h"
#include "service/objects.h"
#include "signing/documents.h"
#include "signing/secret_key.h"

namespace dovrane::testing {

// The local store, with a hook run before each Put (to interleave another
// writer at an exact point).
class HookStore : public storage::Storage {
 public:
  explicit HookStore(std::shared_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}
  std::function<void(const std::string& key)> beforePut;

  Result<bool> Exists(const std::string& key) override { return inner_->Exists(key); }
  Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) override {
    return inner_->Get(key, offset, length);
  }
  Status Put(const std::string& key, const std::string& type, int64_t size,
             ReadStream& body) override {
    // A copy runs, so that the hook may clear itself.
    if (auto hook = beforePut) hook(key);
    return inner_->Put(key, type, size, body);
  }
  Status Replace(const std::string& key, const std::string& type, int64_t size,
                 ReadStream& body) override {
    return inner_->Replace(key, type, size, body);
  }
  Result<storage::ObjectInfo> Stat(const std::string& key) override { return inner_->Stat(key); }
  Status List(const std::string& prefix, const storage::ListFn& fn) override {
    return inner_->List(prefix, fn);
  }
  Status Delete(const std::string& key) override { return inner_->Delete(key); }
  std::string Driver() const override { return inner_->Driver(); }

 private:
  std::shared_ptr<storage::Storage> inner_;
};

class PublishFixture : public ServiceFixture {
 protected:
  static constexpr int64_t kMaxFile = 100000;

  void SetUp() override {
    root_ = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
    appKey_ = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
    strangerKey_ = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
    cfg_.ci.issuers = {"https://gitlab.com"};
    cfg_.signing.root_keys = {root_.Public().Base64()};
    cfg_.storage.max_file_bytes = kMaxFile;
    Start();
    svc_ = OpenService(db_);
    std::vector<std::string> apps;
    for (int i = 0; i < 100; ++i) apps.push_back(fmt::format("c{}", i));
    for (const char* a : {"bin", "droid", "wp"}) apps.push_back(a);
    signing::KeyList list{.Issued = now_ - std::chrono::hours(1),
                          .Expires = now_ + std::chrono::hours(24 * 30),
                          .Keys = {{appKey_.Public().IdText(), "release", appKey_.Public().Base64(),
                                    apps}}};
    std::string doc = list.JSON();
    auto put = svc_->Keys().Put(Admin(), doc, signing::Sign(root_, doc, now_));
    ASSERT_TRUE(put) << put.error().message();
    MakeApp("bin", "binary");
    MakeApp("droid", "apk");
    MakeApp("wp", "wp-plugin");
  }

  // A second service on the same database and objects, as another process
  // would have (its own connections and, on SQLite, its own write lock).
  std::shared_ptr<service::Service> OpenService(std::shared_ptr<db::DB> db) {
    auto log = std::make_shared<Logger>(kLevelDebug, false, [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    });
    auto store = std::make_shared<HookStore>(storage::NewLocal(dir_ / "objects"));
    stores_.push_back(store);
    auto svc = service::Service::New(db, store, log, cfg_);
    EXPECT_TRUE(svc) << svc.error().message();
    (*svc)->SetClock([this] { return now_; });
    return *svc;
  }
  std::string DBPath() const { return dir_ / ("catalogue" + std::to_string(opened_) + ".db"); }

  void MakeApp(const std::string& slug, const std::string& kind, std::string signer = "",
               std::string package = "") {
    auto st = svc_->Apps().Save(Admin(), slug,
                            service::AppChanges{.Kind = kind, .Access = "public", .TagPrefix = "v",
                                                .APKPackage = package, .APKSigner = signer});
    ASSERT_TRUE(st) << st.error().message();
  }

  // An upload of a new file with this content.
  service::Upload File(std::string name, std::string platform, std::string format,
                       std::string content) {
    std::string path = dir_ / fmt::format("spool-{}", ++spooled_);
    WriteFile(path, content);
    return {std::move(name), std::move(platform), std::move(format), path, ""};
  }
  // An upload of one of the project's test APKs (tests/data/apk, read in
  // place; tests/data/README.md says what each one is).
  service::Upload APK(const std::string& file, std::string name, std::string platform = "android") {
    auto path = Fixture("apk/" + file);
    EXPECT_TRUE(std::filesystem::exists(path)) << "fixture missing: " << path;
    return {std::move(name), std::move(platform), "apk", path.string(), ""};
  }

  static std::string Digest(const service::Upload& up) {
    return signing::SHA256Hex(ReadFile(up.Path));
  }
  static std::string SumsOf(const std::vector<service::Upload>& files) {
    std::vector<signing::SumsEntry> entries;
    for (const auto& f : files) entries.push_back({f.Name, Digest(f)});
    return signing::Sums(entries);
  }
  // A publication whose SHA256SUMS is signed by the app's key.
  service::PublishInput Signed(std::string version, std::vector<service::Upload> files,
                               const signing::SecretKey* by = nullptr) {
    service::PublishInput in{.Version = std::move(version), .Files = std::move(files)};
    in.Sums = SumsOf(in.Files);
    in.SumsSignature = signing::Sign(by ? *by : appKey_, in.Sums, now_);
    return in;
  }
  static service::Actor Publisher(std::string apps) { return TokenActor("publish", std::move(apps)); }

  // Publishes an unsigned version of one small file as an admin would.
  void PublishPlain(const std::string& slug, const std::string& version) {
    auto v = svc_->Versions().Publish(Admin(), slug,
                           {.Version = version,
                            .Files = {File("plain.bin", "linux-amd64", "bin", "v" + version)}});
    ASSERT_TRUE(v) << v.error().message();
  }

  std::string Object(const std::string& key) {
    auto got = svc_->Versions().ReadObject(key);
    return got ? *got : "<" + got.error().message() + ">";
  }

  signing::SecretKey root_, appKey_, strangerKey_;
  std::vector<std::shared_ptr<HookStore>> stores_;
  int spooled_ = 0;
};

}  // namespace dovrane::testing
