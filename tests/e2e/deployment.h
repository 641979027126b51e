// A deployment as an operator sets one up, every step through the real
// binary: `dovrane serve` on a loopback port over a local or an S3 store
// (s3rver behind the signature-checking proxy), root and app keys made with
// `key generate`, keys.json built with `key keyring`, signed with `key sign`
// and put with `keys-put`, and apps whose trusted publisher is a project of
// the loopback OpenID Connect issuer. CI jobs then run `dovrane ci ...` with
// an ID token that issuer signs, and users run `dovrane get`; neither is
// given the database. The server may be stopped and started again, on the
// same catalogue or on a PostgreSQL database the catalogue moved to.
// Shared by the road, CI refusal and migrate-db tests.
//
//   tool    binary app, public, tag prefix "v", Ed25519 key "release"
//   droid   apk app, public, package org.dovrane.other, tag prefix "v",
//           SLH-DSA key "android"
//   inhouse binary app, token access, tag prefix "v", key "release"
// Every app trusts project group/app (id 42) of the issuer.
//
// Not thread-safe: one per test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "signing/documents.h"
#include "storage/s3_helpers.h"
#include "storage/storage.h"
#include "support/http_client_test_helper.h"
#include "support/oidc_issuer.h"
#include "support/pg_server.h"
#include "support/testing.h"
#include "util/strings.h"

namespace dovrane::testing {

class Deployment {
 public:
  using Json = nlohmann::json;
  using Env = std::map<std::string, std::string>;

  // store: "local" or "s3". Fails the calling test (fatally) when a step
  // of the set-up fails.
  // withLog: the server and the admin commands keep a transparency log,
  // signed by a key that `log keygen` made ("LogKey()" is its verifier).
  explicit Deployment(const std::string& store, bool withLog = false) : store_(store) {
    std::filesystem::create_directories(dir_.path() / "ops");
    std::filesystem::create_directories(dir_.path() / "job");
    if (store_ == "s3") {
      std::string why;
      s3_ = S3Peer::Start({.buckets = {"releases"}}, &why);
      if (!s3_) {
        ADD_FAILURE() << why;
        return;
      }
    }
    port_ = FreePort();
    base_ = fmt::format("http://127.0.0.1:{}", port_);

    // The operator makes the keys on a machine of their own; the root
    // public key goes into the server's configuration.
    generate("root", {});
    generate("tool", {"--ed25519"});
    generate("droid", {});
    rootPub_ = lastLine(ReadFile(Ops() / "root.pub"));
    if (withLog) {
      logVerifier_ = std::string(TrimSpace(Op({"log", "keygen", "releases"})));
      logSigner_ = (Ops() / "releases.notekey").string();
    }
    Op({"key", "keyring", "keys.json", "--key", "release:tool.pub:tool,inhouse", "--key",
        "android:droid.pub:droid"});
    Op({"key", "sign", "root.key", "keys.json"});

    // The server's pod comes up and creates the database; the operator's
    // admin commands run beside it on the same database and store.
    std::filesystem::create_directories(Spool());
    if (!StartServer()) return;
    Op({"keys-put", "keys.json"});
    Op({"app", "save", "tool", "--name", "Tool", "--kind", "binary", "--tag-prefix", "v"});
    Op({"app", "save", "droid", "--name", "Other Fixture", "--kind", "apk", "--apk-package",
        "org.dovrane.other", "--tag-prefix", "v"});
    Op({"app", "save", "inhouse", "--kind", "binary", "--access", "token", "--tag-prefix", "v"});
    for (const char* app : {"tool", "droid", "inhouse"})
      Op({"publisher", "add", app, "--gitlab-url", issuer_.Url(), "--gitlab-project", "group/app",
          "--gitlab-project-id", "42"});
  }

  ~Deployment() { StopServer(); }

  // Stops the server as a deploy does (SIGTERM) and waits for it to end.
  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->Wait();
    server_.reset();
  }
  // Starts the server again on the same port, store and keys; false (the
  // test failed) when it does not come up.
  bool StartServer() {
    StopServer();
    server_ = std::make_unique<ServeProcess>(serverEnv(), Ops().string());
    if (server_->WaitListening()) return true;
    ADD_FAILURE() << "serve did not start: " << server_->Log();
    return false;
  }
  // From now on the server (once started again) and the admin commands
  // keep the catalogue in the PostgreSQL database at url.
  void UseDatabase(const std::string& url) { databaseURL_ = url; }

  bool Ready() const { return server_ && !::testing::Test::HasFailure(); }
  const std::string& Base() const { return base_; }
  int Port() const { return port_; }
  const std::string& RootPub() const { return rootPub_; }
  // The transparency log's verifier key; empty without a log.
  const std::string& LogKey() const { return logVerifier_; }
  OidcIssuer& Issuer() { return issuer_; }
  ServeProcess& Server() { return *server_; }
  // The operator's folder (keys, keys.json) and the CI job's.
  std::filesystem::path Ops() const { return dir_.path() / "ops"; }
  std::filesystem::path JobDir() const { return dir_.path() / "job"; }
  std::filesystem::path Dir() const { return dir_.path(); }
  // The server's temporary folder, where uploads are spooled.
  std::filesystem::path Spool() const { return dir_.path() / "spool"; }

  // An admin command beside the server, as the operator "ops".
  ProcResult Admin(const std::vector<std::string>& args) const {
    Env env = storeEnv();
    for (auto& [k, v] : catalogueEnv()) env[k] = v;
    env["DOVRANE_ACTOR"] = "ops";
    env["DOVRANE_SIGNING_ROOT_KEYS"] = rootPub_;
    env["DOVRANE_CI_ISSUERS"] = issuer_.Url();
    env["DOVRANE_LOG_LEVEL"] = "";
    env["DOVRANE_URL"] = "";
    env["DOVRANE_SIGNING_LOG_KEY"] = logSigner_;
    return RunDovrane(args, env, Ops().string());
  }
  // An admin or key command that must succeed; its standard output.
  std::string Op(const std::vector<std::string>& args) const {
    ProcResult r = Admin(args);
    EXPECT_EQ(r.status, 0) << Join(args, " ") << "\nstderr: " << r.err;
    return r.out;
  }

  // Claims of a job of group/app (id 42) in the pipeline of the protected
  // tag "v" + version, in the protected environment "stable".
  Json TagJob(const std::string& version) const {
    Json c = issuer_.JobClaims(base_);
    c["ref"] = "v" + version;
    c["ref_path"] = "refs/tags/v" + version;
    c["sha"] = CommitOf(version);
    return c;
  }
  // Claims of the scheduled job on the protected branch main in the
  // unprotected environment "stable-resign".
  Json ResignJob() const {
    Json c = issuer_.JobClaims(base_);
    c["ref"] = "main";
    c["ref_type"] = "branch";
    c["ref_path"] = "refs/heads/main";
    c["sha"] = std::string(40, 'e');
    c["environment"] = "stable-resign";
    c["environment_protected"] = "false";
    c["job_id"] = "6006";
    return c;
  }
  // The commit a tag pipeline of this version builds.
  static std::string CommitOf(const std::string& version) { return signing::SHA256Hex(version).substr(0, 40); }

  // `dovrane ci ...` as a job with these claims and its app's signing key
  // (the last line of the unencrypted key file); CI_COMMIT_TAG and
  // CI_COMMIT_SHA are the claims' when the ref is a tag, as GitLab sets them.
  ProcResult Job(const std::vector<std::string>& args, const Json& claims, const std::string& keyFile,
                 Env extra = {}) const {
    return JobWithToken(args, issuer_.Sign(claims), claims, keyFile, std::move(extra));
  }
  ProcResult JobWithToken(const std::vector<std::string>& args, const std::string& token, const Json& claims,
                          const std::string& keyFile, Env extra = {}) const {
    bool tag = claims.value("ref_type", "") == "tag";
    Env env = cleanEnv();
    env["DOVRANE_URL"] = base_ + "/";
    env["DOVRANE_ID_TOKEN"] = token;
    env["DOVRANE_SIGNING_KEY"] = lastLine(ReadFile(Ops() / keyFile));
    env["CI_COMMIT_TAG"] = tag ? claims.value("ref", "") : "";
    env["CI_COMMIT_SHA"] = claims.value("sha", "");
    env["XDG_STATE_HOME"] = (Dir() / "job-state").string();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> all = {"ci"};
    all.insert(all.end(), args.begin(), args.end());
    return RunDovrane(all, env, JobDir().string());
  }

  // `dovrane get ...` on a user's machine that trusts the root key, in cwd.
  ProcResult Get(const std::vector<std::string>& args, const std::filesystem::path& cwd) const {
    Env env = cleanEnv();
    env["DOVRANE_URL"] = base_;
    env["DOVRANE_SIGNING_ROOT_KEYS"] = rootPub_;
    env["XDG_STATE_HOME"] = (Dir() / "user-state").string();
    std::vector<std::string> all = {"get"};
    all.insert(all.end(), args.begin(), args.end());
    return RunDovrane(all, env, cwd.string());
  }

  std::optional<RawResponse> Call(const std::string& method, const std::string& target) const {
    return HttpCall(port_, method, target, {}, {}, fmt::format("127.0.0.1:{}", port_));
  }

  // One integer the database answers (the test reads it as any process may):
  // the catalogue the deployment started on, after UseDatabase too.
  int64_t Count(const std::string& sql) const {
    auto db = OpenCatalogue(dbPath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    int64_t n = -1;
    auto st = (*db)->QueryRow(sql, {}, [&](const db::Row& r) -> Status {
      n = r.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // Rows of text columns.
  std::vector<std::vector<std::string>> Rows(const std::string& sql, int columns) const {
    std::vector<std::vector<std::string>> out;
    auto db = OpenCatalogue(dbPath());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return out;
    auto st = (*db)->Query(sql, {}, [&](const db::Row& r) -> Status {
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) row.push_back(r.Text(i));
      out.push_back(std::move(row));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // The object store the server writes, opened from the test.
  std::shared_ptr<storage::Storage> Store() const {
    auto s = s3_ ? storage::New("", s3_->Settings("releases")) : storage::New(Ops() / "objects", {});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  // The key id `key generate` printed for the key pair of this name.
  const std::string& KeyId(const std::string& name) { return keyIds_[name]; }

  static std::string lastLine(const std::string& text) {
    auto lines = Split(std::string(TrimSpace(text)), "\n");
    return lines.empty() ? "" : lines.back();
  }

 private:
  void generate(const std::string& name, std::vector<std::string> flags) {
    std::vector<std::string> args = {"key", "generate", "--no-password"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(name);
    std::string out = Op(args);
    size_t at = out.find("key id");
    ASSERT_NE(at, std::string::npos) << out;
    keyIds_[name] = std::string(TrimSpace(out.substr(at + 6, out.find('\n', at) - at - 6)));
  }

  std::string dbPath() const { return (Ops() / "dovrane.db").string(); }
  Env catalogueEnv() const {
    if (databaseURL_.empty()) return CatalogueEnv(dbPath());
    return {{"DOVRANE_DATABASE_PATH", ""}, {"DOVRANE_DATABASE_URL", databaseURL_}};
  }

  // Variables a client must not inherit from the test's environment.
  static Env cleanEnv() {
    return {{"DOVRANE_URL", ""},           {"DOVRANE_ID_TOKEN", ""},         {"DOVRANE_TOKEN", ""},
            {"DOVRANE_SIGNING_KEY", ""},   {"DOVRANE_SIGNING_KEY_PASSWORD", ""},
            {"DOVRANE_SIGNING_ROOT_KEYS", ""}, {"DOVRANE_DATABASE_PATH", ""}, {"DOVRANE_DATABASE_URL", ""},
            {"CI_COMMIT_TAG", ""},
            {"CI_COMMIT_SHA", ""},           {"DOVRANE_LOG_KEY", ""},          {"DOVRANE_SIGNING_LOG_KEY", ""},
            {"XDG_STATE_HOME", ""}};
  }

  Env storeEnv() const {
    if (!s3_) return {{"DOVRANE_STORAGE_LOCAL_PATH", (Ops() / "objects").string()}, {"DOVRANE_S3_BUCKET", ""}};
    return {{"DOVRANE_STORAGE_LOCAL_PATH", ""},
            {"DOVRANE_S3_ENDPOINT", s3_->endpoint()},
            {"DOVRANE_S3_REGION", "us-east-1"},
            {"DOVRANE_S3_BUCKET", "releases"},
            {"DOVRANE_S3_ACCESS_KEY", kPeerAccessKey},
            {"DOVRANE_S3_SECRET_KEY", kPeerSecret},
            {"DOVRANE_S3_USE_PATH_STYLE", "true"}};
  }

  Env serverEnv() const {
    Env env = storeEnv();
    env["DOVRANE_SERVER_HOST"] = "127.0.0.1";
    env["DOVRANE_SERVER_PORT"] = std::to_string(port_);
    env["DOVRANE_SERVER_PUBLIC_URL"] = base_ + "/";
    for (auto& [k, v] : catalogueEnv()) env[k] = v;
    env["DOVRANE_CI_ISSUERS"] = issuer_.Url() + "/";
    env["DOVRANE_CI_AUDIENCE"] = "";  // the public URL
    env["DOVRANE_SIGNING_ROOT_KEYS"] = rootPub_;
    env["DOVRANE_SIGNING_MANIFEST_TTL"] = "168h";
    env["DOVRANE_SIGNING_LOG_KEY"] = logSigner_;
    env["DOVRANE_LOG_FORMAT"] = "json";
    env["DOVRANE_LOG_LEVEL"] = "";
    env["DOVRANE_DEBUG"] = "";
    env["TMPDIR"] = Spool().string();
    return env;
  }

  std::string store_;
  TempDir dir_;
  OidcIssuer issuer_;
  std::unique_ptr<S3Peer> s3_;
  int port_ = 0;
  std::string base_, rootPub_, logVerifier_, logSigner_, databaseURL_;
  std::unique_ptr<ServeProcess> server_;
  std::map<std::string, std::string> keyIds_;
};

}  // namespace dovrane::testing
