// keys-put through the real binary, with a root key made and used by
// Debian's minisign and another made by our own SLH-DSA signing.
#include <fmt/format.h>

#include <signal.h>

#include "access_cli.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/storage.h"
#include "support/http_client_test_helper.h"
#include "util/time.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using signing::KeyAlgorithm;

class KeysPutCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RunProgram({"minisign", "-G", "-W", "-p", cli_.Dir() / "root.pub", "-s",
                         cli_.Dir() / "root.key"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pub = ReadFile(cli_.Dir() / "root.pub");
    edRoot_ = pub.substr(pub.find('\n') + 1);
    edRoot_ = std::string(TrimSpace(edRoot_));
    slRoot_ = signing::GenerateSecretKey(KeyAlgorithm::kSLHDSA);
    appKey_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    env_ = {{"DOVRANE_SIGNING_ROOT_KEYS", edRoot_ + ", " + slRoot_.Public().Base64()}};
  }

  // A keys.json naming the app key, issued `age` ago (the binary runs on the
  // system clock).
  std::string WriteDoc(const std::string& name, Duration age, std::vector<std::string> apps = {"a"}) {
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
    signing::KeyList list{.Issued = now - age, .Expires = now + 24h * 30};
    list.Keys.push_back({appKey_.Public().IdText(), "release", appKey_.Public().Base64(), std::move(apps)});
    std::string doc = list.JSON();
    WriteFile(cli_.Dir() / name, doc);
    return doc;
  }
  void MinisignSign(const std::string& name) {
    auto r = RunProgram({"minisign", "-S", "-s", "root.key", "-m", name}, {}, cli_.Dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void OwnSign(const std::string& name, const signing::SecretKey& key, const std::string& sigName) {
    WriteFile(cli_.Dir() / sigName,
              signing::Sign(key, ReadFile(cli_.Dir() / name), SystemNow()));
  }
  ProcResult Put(std::vector<std::string> args) {
    args.insert(args.begin(), "keys-put");
    return cli_.Run(args, env_);
  }
  int KeysPutEvents() {
    std::string ev = cli_.Ok({"events"});
    int n = 0;
    for (size_t i = ev.find("keys-put"); i != std::string::npos; i = ev.find("keys-put", i + 1)) ++n;
    return n;
  }

  AdminCLI cli_;
  std::string edRoot_;
  signing::SecretKey slRoot_, appKey_;
  std::map<std::string, std::string> env_;
};

TEST_F(KeysPutCommand, TakesTheSignatureBesideTheDocument) {
  std::string doc = WriteDoc("keys.json", 2h);
  MinisignSign("keys.json");  // keys.json.minisig, by Debian's minisign
  auto r = Put({"keys.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Stored exactly as given: a service on the same database serves it.
  auto db = OpenCatalogue(cli_.DBPath());
  ASSERT_TRUE(db);
  config::Config cfg;
  auto svc = service::Service::New(*db, storage::NewLocal(cli_.Dir() / "objects"),
                                   DiscardLogger(), cfg);
  ASSERT_TRUE(svc);
  auto stored = (*svc)->Keys().Document();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document, doc);
  EXPECT_EQ(stored->signature, ReadFile(cli_.Dir() / "keys.json.minisig"));

  // The same document again is not newer.
  r = Put({"keys.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: conflict: keys.json issued ")) << r.err;
  EXPECT_NE(r.err.find("is not newer than the one in force"), std::string::npos) << r.err;

  // With both beside it, the .minisig2 is the one read: here the .minisig is
  // by a key that is no root, so only the SLH-DSA signature can succeed.
  WriteDoc("next.json", 1h);
  OwnSign("next.json", slRoot_, "next.json.minisig2");
  OwnSign("next.json", appKey_, "next.json.minisig");
  r = Put({"next.json"});
  EXPECT_EQ(r.status, 0) << r.err;

  // An explicit signature path wins over both.
  WriteDoc("third.json", 30min);
  std::filesystem::create_directory(cli_.Dir().path() / "sigs");
  OwnSign("third.json", slRoot_, "sigs/third.sig");
  OwnSign("third.json", appKey_, "third.json.minisig2");
  r = Put({"third.json", "sigs/third.sig"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(KeysPutEvents(), 3);
}

// keys.json is public: a document that names token apps is put, with a
// warning naming them.
TEST_F(KeysPutCommand, WarnsNamingTheTokenAppsItPublishes) {
  cli_.Ok({"app", "save", "pub"});
  cli_.Ok({"app", "save", "inhouse", "--access", "token"});
  cli_.Ok({"app", "save", "secret", "--access", "token"});
  struct Case {
    std::vector<std::string> apps;
    std::string err;
  } cases[] = {
      {{"pub", "not-yet-created"}, ""},
      {{"pub", "inhouse"},
       "warning: keys.json names the token app inhouse: keys.json is public, so anyone can read that name\n"},
      {{"secret", "pub", "inhouse"},
       "warning: keys.json names the token apps inhouse, secret: keys.json is public, so anyone can read "
       "those names\n"},
  };
  int age = 10;  // hours: each document is newer than the one before
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.apps, ","));
    std::string name = fmt::format("keys-{}.json", age);
    WriteDoc(name, std::chrono::hours(age--), c.apps);
    OwnSign(name, slRoot_, name + ".minisig2");
    auto r = Put({name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(KeysPutEvents(), 3);
}

TEST_F(KeysPutCommand, RefusalsPrintTheErrorAndStoreNothing) {
  WriteDoc("keys.json", 1h);
  OwnSign("keys.json", appKey_, "by-app.minisig");
  WriteDoc("bare.json", 1h);
  signing::KeyList expired{.Issued = FromUnix(1000000000), .Expires = FromUnix(1000003600)};
  WriteFile(cli_.Dir() / "expired.json", expired.JSON());
  OwnSign("expired.json", slRoot_, "expired.json.minisig2");

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"keys-put", "keys.json", "by-app.minisig"}, env_,
       "error: invalid: keys.json: signature not accepted: no trusted key " +
           appKey_.Public().IdText() + " verifies it\n"},
      {{"keys-put", "bare.json"}, env_,
       "error: no bare.json.minisig2 or bare.json.minisig; name the signature file\n"},
      {{"keys-put", "expired.json"}, env_,
       "error: invalid: keys.json expired at 2001-09-09T02:46:40Z\n"},
      {{"keys-put", "keys.json", "by-app.minisig"}, {},
       "error: invalid: no signing.root_keys configured (set DOVRANE_SIGNING_ROOT_KEYS, or signing.root_keys in "
       "the configuration file, to the root public keys serve has)\n"},
      {{"keys-put", "missing.json", "by-app.minisig"}, env_, ""},
      {{"keys-put"}, env_, "error: accepts between 1 and 2 arg(s), received 0\n"},
      {{"keys-put", "a", "b", "c"}, env_, "error: accepts between 1 and 2 arg(s), received 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto r = cli_.Run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty())
      EXPECT_TRUE(r.err.starts_with("error: open missing.json: ")) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(KeysPutEvents(), 0);
}

// A stored keys document that does not check out is reported by the server
// when it starts; admin commands that never use the document do not verify
// it and so say nothing about it.
TEST(KeysAtStart, OnlyTheServerVerifiesTheDocumentAtStart) {
  AdminCLI cli;
  // Signed by no configured root key (none is configured here).
  ASSERT_TRUE(cli.DB().Exec(
      "INSERT INTO settings (key, value) VALUES ('keys.json', '{}'), ('keys.json.minisig', 'x')"));
  const char* warning = "keys.json not in force; promotions are refused until a new one is put";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"app", "save", "a"}, {"app", "list"}, {"token", "list"},
        {"domain", "list"}, {"publisher", "list", "a"}, {"events"}}) {
    SCOPED_TRACE(Join(args, " "));
    auto r = cli.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
  }

  int port = FreePort();
  ServeProcess serve({{"DOVRANE_SERVER_HOST", "127.0.0.1"},
                      {"DOVRANE_SERVER_PORT", std::to_string(port)},
                      {"DOVRANE_SERVER_PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port)},
                      {"DOVRANE_DATABASE_PATH", cli.DBPath()},
                      {"DOVRANE_STORAGE_LOCAL_PATH", cli.Dir() / "objects"},
                      {"DOVRANE_LOG_FORMAT", "json"},
                      {"DOVRANE_LOG_LEVEL", ""},
                      {"DOVRANE_SIGNING_ROOT_KEYS", ""},
                      {"DOVRANE_CI_ISSUERS", " "},
                      {"DOVRANE_DEBUG", ""}},
                     cli.Dir().path().string());
  ASSERT_TRUE(serve.WaitListening()) << serve.Log();
  auto lines = serve.Lines(warning);
  ASSERT_EQ(lines.size(), 1u) << serve.Log();
  EXPECT_NE(lines[0].find("no signing.root_keys configured"), std::string::npos) << lines[0];
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0);
}

}  // namespace
}  // namespace dovrane::testing
