// The JSON API and the publish upload over HTTP against `dovrane serve`:
// publications by a publish token and by a CI job's ID token, SHA256SUMS
// signed with keys made by `dovrane key generate`, every refusal with its
// message and nothing stored, the spool directory gone after every outcome
// (a client that hangs up halfway included), two publications of one
// version at once, yanking, the app listing and detail, and a channel moved
// by a draft that the app key signs, then asked for updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/access_cli.h"
#include "e2e/listening_ports.h"
#include "signing/documents.h"
#include "support/http_client_test_helper.h"
#include "support/oidc_issuer.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::json;

constexpr const char* kBoundary = "b0undary";
constexpr int64_t kMaxFile = 4096;

// A multipart/form-data body as curl -F builds it.
struct Form {
  std::string body;
  Form& Field(const std::string& name, const std::string& value) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
    return *this;
  }
  Form& File(const std::string& filename, const std::string& content) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return *this;
  }
  std::string Close() const { return body + "--" + kBoundary + "--\r\n"; }
};

struct Upload {
  std::string name, platform, format, content;
};

class PublishHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(spool_.path());
    // Keys as an operator makes them: a root key signs keys.json, which
    // names the app key that signs each version's SHA256SUMS.
    cli_.Ok({"key", "generate", "--no-password", "root"});
    std::string made = cli_.Ok({"key", "generate", "--no-password", "--ed25519", "app"});
    rootPub_ = lastLine(ReadFile(cli_.Dir() / "root.pub"));
    size_t at = made.find("key id");
    ASSERT_NE(at, std::string::npos) << made;
    appId_ = std::string(TrimSpace(made.substr(at + 6, made.find('\n', at) - at - 6)));
    root_ = {{"DOVRANE_SIGNING_ROOT_KEYS", rootPub_}, {"DOVRANE_CI_ISSUERS", issuer_.Url()}};
    cli_.Ok({"key", "keyring", "keys.json", "--key", "release:app.pub:demo,other"});
    cli_.Ok({"key", "sign", "root.key", "keys.json"});
    cli_.Ok({"keys-put", "keys.json"}, root_);
    cli_.Ok({"app", "save", "demo", "--tag-prefix", "v"});
    cli_.Ok({"app", "save", "hidden", "--access", "token"});
    cli_.Ok({"publisher", "add", "demo", "--gitlab-url", issuer_.Url(), "--gitlab-project", "group/app",
             "--gitlab-project-id", "42"},
            root_);
    publishToken_ = token({"token", "create", "ci", "--role", "publish", "--app", "demo"});
    adminToken_ = token({"token", "create", "ops", "--role", "admin"});
    readToken_ = token({"token", "create", "reader", "--role", "read", "--app", "demo"});

    port_ = FreePort();
    metricsPort_ = FreePort();
    std::map<std::string, std::string> env = {
        {"DOVRANE_SERVER_HOST", "127.0.0.1"},
        {"DOVRANE_SERVER_PORT", std::to_string(port_)},
        {"DOVRANE_SERVER_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)},
        {"DOVRANE_SERVER_PUBLIC_URL", "http://dl.test/"},
        {"DOVRANE_DATABASE_PATH", cli_.DBPath()},
        {"DOVRANE_STORAGE_LOCAL_PATH", cli_.Dir() / "objects"},
        {"DOVRANE_STORAGE_MAX_FILE_BYTES", std::to_string(kMaxFile)},
        {"DOVRANE_LOG_FORMAT", "json"},
        {"DOVRANE_LOG_LEVEL", ""},
        {"DOVRANE_CI_AUDIENCE", "https://dl.example.com"},
        {"DOVRANE_DEBUG", "true"},
        {"TMPDIR", spool_.path().string()},
    };
    for (auto& [k, v] : root_) env[k] = v;
    for (auto& [k, v] : serverEnv_) env[k] = v;
    server_ = std::make_unique<ServeProcess>(env, cli_.Dir().path().string());
    ASSERT_TRUE(server_->WaitListening()) << server_->Log();
  }

  static std::string lastLine(const std::string& text) {
    auto lines = Split(std::string(TrimSpace(text)), "\n");
    return lines.back();
  }
  std::string token(const std::vector<std::string>& args) {
    return std::string(TrimSpace(cli_.Ok(args)));
  }

  // The signed parts of a publication of these files.
  Form signedForm(const std::string& version, const std::vector<Upload>& files) {
    std::vector<signing::SumsEntry> entries;
    Json meta = Json::array();
    for (const auto& f : files) {
      entries.push_back({f.name, signing::SHA256Hex(f.content)});
      meta.push_back({{"name", f.name}, {"platform", f.platform}, {"format", f.format}});
    }
    std::string sums = signing::Sums(entries);
    WriteFile(cli_.Dir() / "SHA256SUMS", sums);
    std::filesystem::remove(cli_.Dir() / "SHA256SUMS.minisig");
    cli_.Ok({"key", "sign", "app.key", "SHA256SUMS"});
    Form form;
    form.Field("version", " " + version + " \n").Field("meta", meta.dump()).Field("sums", sums);
    form.Field("sums_signature", ReadFile(cli_.Dir() / "SHA256SUMS.minisig"));
    for (const auto& f : files) form.File(f.name, f.content);
    return form;
  }

  std::optional<RawResponse> call(std::string_view method, std::string_view target, const std::string& auth,
                                  const std::string& body = "", std::string contentType = "") {
    Headers h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    if (!body.empty() || method == "POST") {
      if (contentType.empty()) contentType = std::string("multipart/form-data; boundary=") + kBoundary;
      h.emplace_back("Content-Type", contentType);
    }
    return HttpCall(port_, method, target, h, body, "127.0.0.1:" + std::to_string(port_));
  }
  std::optional<RawResponse> publish(const std::string& auth, const std::string& body, const std::string& app = "demo") {
    return call("POST", "/api/v1/apps/" + app + "/versions", auth, body);
  }

  // Drafts the version (empty: re-sign the current one), signs the decoded
  // bytes with `key sign` and promotes them; the channel's answer, or null.
  // A bare draft is sent as `curl -X POST` sends it: no body, no length, no
  // type.
  Json moveStable(const std::string& auth, const std::string& version, bool bare = false,
                  int64_t rollout = 0) {
    Json asked = Json::object();
    if (!version.empty()) asked["version"] = version;
    if (rollout > 0) asked["rollout"] = rollout;
    std::string body = asked.dump();
    const std::string target = "/api/v1/apps/demo/channels/stable/draft";
    auto draft = bare ? HttpCall(port_, "POST", target, {{"Authorization", auth}}, "",
                                 "127.0.0.1:" + std::to_string(port_))
                      : call("POST", target, auth, body, "application/json");
    EXPECT_TRUE(draft && draft->status == 200) << (draft ? draft->body : "no answer");
    if (!draft || draft->status != 200) return Json();
    auto bytes = Base64Decode(Json::parse(draft->body)["manifest"].get<std::string>());
    EXPECT_TRUE(bytes);
    if (!bytes) return Json();
    WriteFile(cli_.Dir() / "stable.json", *bytes);
    std::filesystem::remove(cli_.Dir() / "stable.json.minisig");
    cli_.Ok({"key", "sign", "app.key", "stable.json"});
    auto promoted = call("PUT", "/api/v1/apps/demo/channels/stable", auth,
                         Json({{"manifest", Base64Encode(*bytes)},
                               {"signature", ReadFile(cli_.Dir() / "stable.json.minisig")}})
                             .dump(),
                         "application/json");
    EXPECT_TRUE(promoted && promoted->status == 200) << (promoted ? promoted->body : "no answer");
    return promoted && promoted->status == 200 ? Json::parse(promoted->body) : Json();
  }

  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto st = cli_.DB().QueryRow(sql, {}, [&](const db::Row& r) -> Status {
      n = r.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // What the upload left in the server's temporary directory.
  std::vector<std::string> spoolLeft() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(spool_.path())) out.push_back(e.path().filename());
    return out;
  }

  // A publication held back by its client: the head and all of the body
  // but its last 1500 bytes, sent on a connection of its own. Declaring a
  // larger body than a small one makes the handler read it from the socket.
  std::unique_ptr<RawConn> stalledUpload(const std::string& token, const std::string& version) {
    std::string body = signedForm(version, {{"tool.bin", "any", "bin", std::string(3000, 'z')}}).Close();
    auto c = std::make_unique<RawConn>(port_);
    EXPECT_TRUE(c->Connected());
    std::string head = "POST /api/v1/apps/demo/versions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       token + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: " + std::to_string(body.size() + 100000) + "\r\n\r\n";
    EXPECT_TRUE(c->Send(head + body.substr(0, body.size() - 1500)));
    return c;
  }
  std::string scrape() {
    auto r = HttpCall(metricsPort_, "GET", "/metrics", {}, {}, "127.0.0.1");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? r->body : std::string();
  }
  // Waits until the server has n uploads in progress; false after 20 s.
  bool waitUploads(double n);

  // Set by a fixture before SetUp: more of the server's environment.
  std::map<std::string, std::string> serverEnv_;
  AdminCLI cli_;
  OidcIssuer issuer_;
  TempDir spool_;
  std::map<std::string, std::string> root_;
  std::string rootPub_, appId_;
  std::string publishToken_, adminToken_, readToken_;
  int port_ = 0;
  int metricsPort_ = 0;
  std::unique_ptr<ServeProcess> server_;
};

TEST_F(PublishHTTP, PublishesListsAndYanks) {
  std::vector<Upload> files = {{"tool-linux-amd64.tgz", "linux-amd64", "tgz", "tar bytes <&>"},
                               {"tool.deb", "linux-amd64", "deb", "deb bytes"}};
  Form form = signedForm("1.0.0", files);
  form.Field("notes", "first <release>").Field("commit", "ignored part");
  auto r = publish("Bearer " + publishToken_, form.Close());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  ASSERT_TRUE(r->body.ends_with("}\n"));
  EXPECT_NE(r->body.find("\"notes\":\"first \\u003crelease\\u003e\""), std::string::npos) << r->body;
  Json v = Json::parse(r->body);
  EXPECT_EQ(v["version"], "1.0.0");
  EXPECT_EQ(v["signed_by"], appId_);
  EXPECT_EQ(v["sums_url"], "http://dl.test/demo/1.0.0/SHA256SUMS");
  ASSERT_EQ(v["files"].size(), 2u);
  EXPECT_EQ(v["files"][0]["name"], "tool-linux-amd64.tgz");
  EXPECT_EQ(v["files"][0]["url"], "http://dl.test/demo/1.0.0/tool-linux-amd64.tgz");
  EXPECT_EQ(v["files"][0]["sha256"], signing::SHA256Hex(files[0].content));
  EXPECT_EQ(v["files"][0]["size"], files[0].content.size());
  EXPECT_FALSE(v.contains("commit"));
  EXPECT_FALSE(v.contains("version_code"));
  EXPECT_EQ(spoolLeft(), std::vector<std::string>{});

  // A CI job publishes 1.2.3, the version its protected tag names; the
  // commit recorded is the job's.
  std::string jwt = issuer_.Sign(issuer_.JobClaims("https://dl.example.com"));
  auto ci = publish("Bearer " + jwt, signedForm("1.2.3", {{"tool.deb", "linux-amd64", "deb", "newer"}}).Close());
  ASSERT_TRUE(ci);
  ASSERT_EQ(ci->status, 201) << ci->body;
  Json civ = Json::parse(ci->body);
  EXPECT_EQ(civ["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(civ["tag"], "v1.2.3");

  auto apps = call("GET", "/api/v1/apps", "");
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->body,
            R"([{"access":"public","kind":"binary","name":"demo","slug":"demo","url":"http://dl.test/demo/"}])"
            "\n");
  auto hidden = call("GET", "/api/v1/apps/hidden", "");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 404);
  EXPECT_EQ(hidden->body, "{\"error\":\"not found\"}\n");

  auto noReason = call("POST", "/api/v1/apps/demo/versions/1.0.0/yank", "Bearer " + adminToken_,
                       R"({"reason":"  "})", "application/json");
  ASSERT_TRUE(noReason);
  EXPECT_EQ(noReason->status, 400);
  EXPECT_EQ(noReason->body, "{\"error\":\"invalid: a yank needs a reason\"}\n");
  // No body at all (no length, no type) binds nothing, as an empty one does.
  auto bare = HttpCall(port_, "POST", "/api/v1/apps/demo/versions/1.0.0/yank",
                       {{"Authorization", "Bearer " + adminToken_}}, "", "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 400);
  EXPECT_EQ(bare->body, "{\"error\":\"invalid: a yank needs a reason\"}\n");
  auto notAdmin = call("POST", "/api/v1/apps/demo/versions/1.0.0/yank", "Bearer " + publishToken_,
                       R"({"reason":"broken"})", "application/json");
  ASSERT_TRUE(notAdmin);
  EXPECT_EQ(notAdmin->status, 403);
  auto yank = call("POST", "/api/v1/apps/demo/versions/1.0.0/yank", "Bearer " + adminToken_,
                   R"({"reason":"broken"})", "application/json");
  ASSERT_TRUE(yank);
  EXPECT_EQ(yank->status, 204);
  EXPECT_EQ(yank->body, "");
  EXPECT_FALSE(yank->HasHeader("Content-Type"));

  auto live = call("GET", "/api/v1/apps/demo", "");
  ASSERT_TRUE(live);
  Json d = Json::parse(live->body);
  EXPECT_EQ(d["channels"], Json::object());
  ASSERT_EQ(d["versions"].size(), 1u);
  EXPECT_EQ(d["versions"][0]["version"], "1.2.3");
  auto all = call("GET", "/api/v1/apps/demo?yanked=T", "");
  ASSERT_TRUE(all);
  Json withYanked = Json::parse(all->body);
  ASSERT_EQ(withYanked["versions"].size(), 2u);
  EXPECT_EQ(withYanked["versions"][1]["yanked"], true);
  EXPECT_EQ(withYanked["versions"][1]["yank_reason"], "broken");

  // The stable channel, once it stands on a version, is named in the detail.
  auto st = cli_.DB().Exec(
      "INSERT INTO channels (app, name, version_id, serial, updated_at) SELECT app, 'stable', id, 1, "
      "published_at FROM versions WHERE version = '1.2.3'");
  ASSERT_TRUE(st) << st.error().message();
  // Written beside the server, as an admin command would: the server reads
  // its catalogue again within moments, not before the next request.
  Json channels;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    auto detail = call("GET", "/api/v1/apps/demo", "");
    ASSERT_TRUE(detail);
    channels = Json::parse(detail->body)["channels"];
    if (!channels.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(channels, Json({{"stable", "1.2.3"}}));
}

TEST_F(PublishHTTP, DraftSignPromoteAndCheck) {
  std::string pub = "Bearer " + publishToken_;
  std::vector<Upload> files = {{"tool.deb", "linux-amd64", "deb", "deb bytes"}};
  auto published = publish(pub, signedForm("1.0.0", files).Close());
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 201) << published->body;

  // No channel yet: nothing to offer, and the detail names none.
  auto none = call("GET", "/api/v1/check?app=demo", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204) << none->body;

  auto draft = call("POST", "/api/v1/apps/demo/channels/stable/draft", pub, R"({"version":"1.0.0"})",
                    "application/json");
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->status, 200) << draft->body;
  EXPECT_EQ(draft->Header("Content-Type"), "application/json");
  auto bytes = Base64Decode(Json::parse(draft->body)["manifest"].get<std::string>());
  ASSERT_TRUE(bytes) << draft->body;
  EXPECT_NE(bytes->find("\"1.0.0\""), std::string::npos) << *bytes;

  // CI signs exactly the decoded bytes with the app key.
  WriteFile(cli_.Dir() / "stable.json", *bytes);
  cli_.Ok({"key", "sign", "app.key", "stable.json"});
  std::string signature = ReadFile(cli_.Dir() / "stable.json.minisig");

  auto notBase64 = call("PUT", "/api/v1/apps/demo/channels/stable", pub,
                        Json({{"manifest", "%%%"}, {"signature", signature}}).dump(), "application/json");
  ASSERT_TRUE(notBase64);
  EXPECT_EQ(notBase64->status, 400);
  EXPECT_TRUE(Json::parse(notBase64->body)["error"].get<std::string>().starts_with(
      "invalid: manifest is not Base64 text: "))
      << notBase64->body;

  auto promoted = call("PUT", "/api/v1/apps/demo/channels/stable", pub,
                       Json({{"manifest", Base64Encode(*bytes)}, {"signature", signature}}).dump(),
                       "application/json");
  ASSERT_TRUE(promoted);
  ASSERT_EQ(promoted->status, 200) << promoted->body;
  Json ch = Json::parse(promoted->body);
  EXPECT_EQ(ch["app"], "demo");
  EXPECT_EQ(ch["name"], "stable");
  EXPECT_EQ(ch["serial"], 1);
  EXPECT_EQ(ch["version"], "1.0.0");

  auto detail = call("GET", "/api/v1/apps/demo", "");
  ASSERT_TRUE(detail);
  EXPECT_EQ(Json::parse(detail->body)["channels"], Json({{"stable", "1.0.0"}}));

  // An older client is offered the file; an empty channel reads as stable.
  auto newer = call("GET", "/api/v1/check?app=demo&channel=&current=0.9.0", "");
  ASSERT_TRUE(newer);
  ASSERT_EQ(newer->status, 200) << newer->body;
  EXPECT_EQ(Json::parse(newer->body),
            Json({{"manifest", "http://dl.test/demo/channels/stable.json"},
                  {"sha256", signing::SHA256Hex(files[0].content)},
                  {"size", files[0].content.size()},
                  {"url", "http://dl.test/demo/1.0.0/tool.deb"},
                  {"version", "1.0.0"}}));

  // A reader on the current version gets 204, no body, no content type,
  // and its token records what it runs.
  auto same = call("GET", "/api/v1/check?app=demo&current=1.0.0", "Bearer " + readToken_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 204) << same->body;
  EXPECT_EQ(same->body, "");
  EXPECT_FALSE(same->HasHeader("Content-Type"));
  // The use is written behind the answer; a server that stops writes what
  // it has not written yet.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE label = 'reader' AND last_seen_app = 'demo' AND "
                  "last_seen_version = '1.0.0'"),
            1);
}

// The channel's whole loop over HTTP: promote, roll back to an older
// version, re-sign the current one; each move is signed by the app key and
// lands in the audit log under its own action.
// A staged rollout through the real server: each of 1,000 devices gets one
// answer for one manifest, the share of devices inside follows the signed
// percentage, widening keeps every device inside, lowering is refused and a
// halt puts every device back.
TEST_F(PublishHTTP, AStagedRolloutSplitsDevicesAndOnlyGrows) {
  std::string pub = "Bearer " + publishToken_;
  for (const char* v : {"1.0.0", "1.1.0"}) {
    auto published = publish(pub, signedForm(v, {{"tool.deb", "linux-amd64", "deb", v}}).Close());
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 201) << published->body;
  }
  ASSERT_FALSE(moveStable(pub, "1.0.0").is_null());
  auto sides = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      auto r = call("GET", "/api/v1/check?app=demo&current=0.9.0&device=phone-" + std::to_string(i), "");
      EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
      out.push_back(r && r->status == 200 ? Json::parse(r->body)["version"].get<std::string>() : "");
    }
    return out;
  };
  auto inside = [](const std::vector<std::string>& s) { return std::count(s.begin(), s.end(), "1.1.0"); };

  Json rolled = moveStable(pub, "1.1.0", false, 30);
  ASSERT_FALSE(rolled.is_null());
  EXPECT_EQ(rolled["version"], "1.1.0");
  std::vector<std::string> at30 = sides();
  EXPECT_GE(inside(at30), 250);
  EXPECT_LE(inside(at30), 350);
  EXPECT_EQ(sides(), at30);
  auto page = call("GET", "/demo/", "");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Stable: 1.1.0 to 30% of devices (1.0.0 for the rest)"), std::string::npos);

  ASSERT_FALSE(moveStable(pub, "1.1.0", false, 60).is_null());
  std::vector<std::string> at60 = sides();
  EXPECT_GE(inside(at60), 550);
  EXPECT_LE(inside(at60), 650);
  for (size_t i = 0; i < at30.size(); ++i)
    if (at30[i] == "1.1.0") EXPECT_EQ(at60[i], "1.1.0") << "phone-" << i << " left the rollout";

  auto lower = call("POST", "/api/v1/apps/demo/channels/stable/draft", pub, R"({"version":"1.1.0","rollout":20})",
                    "application/json");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 409);
  EXPECT_NE(lower->body.find("rollout of 1.1.0 is at 60%; halt it by promoting 1.0.0"), std::string::npos)
      << lower->body;
  auto notANumber = call("POST", "/api/v1/apps/demo/channels/stable/draft", pub,
                         R"({"version":"1.1.0","rollout":"half"})", "application/json");
  ASSERT_TRUE(notANumber);
  EXPECT_EQ(notANumber->status, 400) << notANumber->body;

  ASSERT_FALSE(moveStable(pub, "1.0.0").is_null());
  std::vector<std::string> halted = sides();
  EXPECT_EQ(std::count(halted.begin(), halted.end(), "1.0.0"), 1000);
}

TEST_F(PublishHTTP, PromoteRollBackAndResign) {
  std::string pub = "Bearer " + publishToken_;
  for (const char* v : {"1.0.0", "1.1.0"}) {
    std::vector<Upload> files = {{"tool.deb", "linux-amd64", "deb", std::string("deb ") + v}};
    auto published = publish(pub, signedForm(v, files).Close());
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 201) << published->body;
  }
  struct Step {
    std::string version, wantVersion;
    int wantSerial;
    std::string wantAction;
    bool bare;
    int wantActions;  // of that action and version so far
  } steps[] = {
      {"1.1.0", "1.1.0", 1, "promote", false, 1},
      {"1.0.0", "1.0.0", 2, "rollback", false, 1},
      {"", "1.0.0", 3, "resign", false, 1},
      {"", "1.0.0", 4, "resign", true, 2},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.wantAction + (st.bare ? " without a body" : ""));
    Json ch = moveStable(pub, st.version, st.bare);
    EXPECT_EQ(ch["serial"], st.wantSerial);
    EXPECT_EQ(ch["version"], st.wantVersion);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE app = 'demo' AND action = '" + st.wantAction +
                    "' AND version = '" + st.wantVersion + "'"),
              st.wantActions);
    // Clients are offered what the channel now stands on.
    auto check = call("GET", "/api/v1/check?app=demo&current=0.1.0", "");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    EXPECT_EQ(Json::parse(check->body)["version"], st.wantVersion);
  }
}

TEST_F(PublishHTTP, RefusalsStoreNothingAndLeaveNoSpool) {
  std::vector<Upload> one = {{"tool.deb", "linux-amd64", "deb", "deb bytes"}};
  std::string good = signedForm("1.0.0", one).Close();
  std::string pub = "Bearer " + publishToken_;
  std::string bigHeader = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: " +
                          std::string(70000, 'a') + "\r\n\r\nv\r\n--" + kBoundary + "--\r\n";
  std::string sums = signing::Sums({{"tool.deb", signing::SHA256Hex("other bytes")}});

  struct Case {
    std::string name, auth, body, app;
    int status;
    std::string message;  // the whole "error" text, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"no credentials", "", good, "demo", 401, "credentials not accepted"},
      {"a read token", "Bearer " + readToken_, good, "demo", 403, "forbidden"},
      {"an app the token may not see", pub, good, "hidden", 404, "not found"},
      {"an unknown app", pub, good, "nope", 404, "not found"},
      {"a file before its meta entry", pub,
       Form().Field("version", "1.0.0").File("tool.deb", "x").Field("meta", "[{}]").Close(), "demo", 400,
       "invalid: a file part before its meta entry, or more files than meta entries"},
      {"meta that is no array", pub, Form().Field("meta", R"({"name":"a"})").Close(), "demo", 400,
       "invalid: meta: *"},
      {"meta of no objects", pub, Form().Field("meta", R"(["a"])").Close(), "demo", 400, "invalid: meta: *"},
      {"more meta entries than files", pub, Form().Field("meta", "[{},{}]").File("a", "x").Close(), "demo", 400,
       "invalid: 2 meta entries, 1 files"},
      {"33 meta entries", pub, Form().Field("meta", Json(std::vector<Json>(33, Json::object())).dump()).Close(),
       "demo", 400, "invalid: at most 32 files"},
      {"a boundary that never closes", pub, signedForm("1.0.0", one).body, "demo", 400, "invalid: form: *"},
      {"a part header over 64 KiB", pub, bigHeader, "demo", 400, "invalid: form: *"},
      {"a file over the limit", pub,
       Form().Field("meta", R"([{"name":"big.bin","platform":"any","format":"bin"}])")
           .File("big.bin", std::string(kMaxFile + 1, 'x'))
           .Close(),
       "demo", 400, "invalid: a file is larger than 4096 bytes"},
      {"sums of other files", pub,
       Form()
           .Field("version", "1.0.0")
           .Field("meta", R"([{"name":"tool.deb","platform":"linux-amd64","format":"deb"}])")
           .Field("sums", sums)
           .Field("sums_signature", ReadFile(cli_.Dir() / "SHA256SUMS.minisig"))
           .File("tool.deb", "deb bytes")
           .Close(),
       "demo", 400, "invalid: the signed SHA256SUMS does not list exactly the uploaded files"},
      {"no signature", pub,
       Form()
           .Field("version", "1.0.0")
           .Field("meta", R"([{"name":"tool.deb","platform":"linux-amd64","format":"deb"}])")
           .File("tool.deb", "deb bytes")
           .Close(),
       "demo", 400, "invalid: a version must be signed: send SHA256SUMS and its signature"},
      {"an APK that is no APK", pub, signedForm("1.0.0", {{"x.apk", "android", "apk", "not a zip"}}).Close(),
       "demo", 400, "invalid: file x.apk: *"},
      {"a version that is not X.Y.Z", pub, signedForm("1.0", one).Close(), "demo", 400,
       "invalid: version \"1.0\" is not X.Y.Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = publish(c.auth, c.body, c.app);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    std::string msg = Json::parse(r->body).value("error", "");
    if (c.message.ends_with("*")) EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 1))) << msg;
    else EXPECT_EQ(msg, c.message);
    EXPECT_EQ(spoolLeft(), std::vector<std::string>{});
  }
  auto wrongType = call("POST", "/api/v1/apps/demo/versions", pub, "version=1.0.0",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrongType);
  EXPECT_EQ(wrongType->status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM versions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE action = 'publish'"), 0);

  // Nothing of the refusals stands in the way of the real publication.
  auto r = publish(pub, good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
}

TEST_F(PublishHTTP, AClientThatHangsUpLeavesNothing) {
  Form form = signedForm("1.0.0", {{"tool.bin", "any", "bin", std::string(3000, 'z')}});
  std::string body = form.Close();
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Connected());
    std::string head = "POST /api/v1/apps/demo/versions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       publishToken_ + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: " + std::to_string(body.size() + 100000) + "\r\n\r\n";
    // Past the limit of a small body, so the handler reads from the socket;
    // the file part is cut halfway.
    ASSERT_TRUE(c.Send(head + body.substr(0, body.size() - 1500)));
    for (int i = 0; i < 200 && spoolLeft().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(spoolLeft().size(), 1u) << "the upload should be spooling by now";
  }
  for (int i = 0; i < 500 && !spoolLeft().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(spoolLeft(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) FROM versions"), 0);
  auto r = publish("Bearer " + publishToken_, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
}

TEST_F(PublishHTTP, TwoPublicationsOfOneVersionAtOnce) {
  std::string a = signedForm("2.0.0", {{"a.bin", "any", "bin", "first"}}).Close();
  std::string b = signedForm("2.0.0", {{"a.bin", "any", "bin", "second"}}).Close();
  std::string auth = "Bearer " + publishToken_;
  auto fa = std::async(std::launch::async, [&] { return publish(auth, a); });
  auto fb = std::async(std::launch::async, [&] { return publish(auth, b); });
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra && rb);
  std::multiset<int> statuses = {ra->status, rb->status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << ra->body << rb->body;
  const RawResponse& loser = ra->status == 409 ? *ra : *rb;
  EXPECT_EQ(loser.body, "{\"error\":\"conflict: demo 2.0.0 is already published\"}\n");
  EXPECT_EQ(count("SELECT count(*) FROM versions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE action = 'publish'"), 1);
  EXPECT_EQ(spoolLeft(), std::vector<std::string>{});
}

// The value of one series in a metrics scrape; -1 when it is absent.
double seriesValue(const std::string& scrape, const std::string& series) {
  for (const auto& line : Split(scrape, "\n"))
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

bool PublishHTTP::waitUploads(double n) {
  for (int i = 0; i < 2000; ++i) {
    if (seriesValue(scrape(), "dovrane_uploads_in_progress") == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One publisher whose uploads stall holds no more than its share of the
// upload threads: its next upload is refused while another publisher's
// goes through, and its slot comes back when a stalled upload ends.
class UploadsPerToken : public PublishHTTP {
 protected:
  void SetUp() override {
    serverEnv_ = {{"DOVRANE_SERVER_MAX_UPLOADS_PER_TOKEN", "1"}, {"DOVRANE_SERVER_UPLOAD_MIN_RATE", "0"}};
    PublishHTTP::SetUp();
  }
};

TEST_F(UploadsPerToken, ATokenAtItsLimitIsRefusedWhileOthersPublish) {
  std::string other = token({"token", "create", "ci-2", "--role", "publish", "--app", "demo"});
  auto stalled = stalledUpload(publishToken_, "9.0.0");
  ASSERT_TRUE(waitUploads(1)) << scrape();

  auto refused = publish("Bearer " + publishToken_, signedForm("1.0.0", {{"a.bin", "any", "bin", "a"}}).Close());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_EQ(refused->body,
            "{\"error\":\"too many uploads at once: this token has 1 in progress, the most it may; retry when "
            "one has ended\"}\n");
  EXPECT_EQ(refused->Header("Retry-After"), "20");

  // Another token, and a CI job, publish meanwhile.
  auto byOther = publish("Bearer " + other, signedForm("1.0.0", {{"a.bin", "any", "bin", "a"}}).Close());
  ASSERT_TRUE(byOther);
  EXPECT_EQ(byOther->status, 201) << byOther->body;
  std::string jwt = issuer_.Sign(issuer_.JobClaims("https://dl.example.com"));
  auto byCI = publish("Bearer " + jwt, signedForm("1.2.3", {{"a.bin", "any", "bin", "ci"}}).Close());
  ASSERT_TRUE(byCI);
  EXPECT_EQ(byCI->status, 201) << byCI->body;

  std::string text = scrape();
  EXPECT_EQ(seriesValue(text, "dovrane_upload_refusals_total{reason=\"uploads_per_token\"}"), 1) << text;
  EXPECT_EQ(seriesValue(text, "dovrane_http_requests_total{route=\"/api/v1/apps/:app/versions\",method=\"POST\","
                              "code=\"429\"}"),
            1)
      << text;

  // The stalled client gives up: the token's slot is free again.
  stalled.reset();
  ASSERT_TRUE(waitUploads(0)) << scrape();
  auto again = publish("Bearer " + publishToken_, signedForm("1.3.0", {{"a.bin", "any", "bin", "b"}}).Close());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201) << again->body;
  EXPECT_EQ(spoolLeft(), std::vector<std::string>{});
}

// An upload that falls below the minimum rate is ended with its answer,
// leaves nothing behind and gives its slot back.
class SlowUploads : public PublishHTTP {
 protected:
  void SetUp() override {
    serverEnv_ = {{"DOVRANE_SERVER_MAX_UPLOADS_PER_TOKEN", "1"},
                  {"DOVRANE_SERVER_UPLOAD_MIN_RATE", "1000000"},
                  {"DOVRANE_SERVER_UPLOAD_RATE_WINDOW", "1s"}};
    PublishHTTP::SetUp();
  }
};

TEST_F(SlowUploads, AStalledUploadIsEndedWithItsAnswer) {
  auto stalled = stalledUpload(publishToken_, "1.0.0");
  auto r = stalled->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408) << r->body;
  EXPECT_EQ(r->body, "{\"error\":\"upload too slow: less than 1000000 bytes a second over 1s\"}\n");
  EXPECT_TRUE(stalled->WaitClosed());

  ASSERT_TRUE(waitUploads(0)) << scrape();
  std::string text = scrape();
  EXPECT_EQ(seriesValue(text, "dovrane_upload_refusals_total{reason=\"too_slow\"}"), 1) << text;
  EXPECT_EQ(count("SELECT count(*) FROM versions"), 0);
  EXPECT_EQ(spoolLeft(), std::vector<std::string>{});
  // A publication sent at once keeps the rate.
  auto ok = publish("Bearer " + publishToken_, signedForm("1.0.0", {{"a.bin", "any", "bin", "a"}}).Close());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
}

// The metrics listener of a real server: on its own port and nowhere else,
// counting what the server did since it started.
TEST_F(PublishHTTP, MetricsCountRequestsPublicationsMovesAndLockWaits) {
  auto scrape = [&] {
    auto r = HttpCall(metricsPort_, "GET", "/metrics", {}, {}, "127.0.0.1");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (r) EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r ? r->body : std::string();
  };
  EXPECT_EQ(ListeningPorts(server_->Pid()), (std::set<int>{port_, metricsPort_}));
  // The service's port has no metrics, the metrics port no service.
  auto onService = call("GET", "/metrics", "");
  ASSERT_TRUE(onService);
  EXPECT_NE(onService->status, 200);
  auto health = HttpCall(metricsPort_, "GET", "/healthz", {}, {}, "127.0.0.1");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 404);

  std::string pub = "Bearer " + publishToken_;
  for (const char* v : {"1.0.0", "1.1.0"}) {
    auto published = publish(pub, signedForm(v, {{"tool.deb", "linux-amd64", "deb", v}}).Close());
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 201) << published->body;
  }
  auto refused = publish(pub, signedForm("1.1.0", {{"tool.deb", "linux-amd64", "deb", "again"}}).Close());
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 409) << refused->body;
  ASSERT_FALSE(moveStable(pub, "1.1.0").is_null());
  ASSERT_FALSE(moveStable(pub, "1.0.0").is_null());
  for (const char* app : {"demo", "no-such-app"}) call("GET", std::string("/api/v1/apps/") + app, "");

  // A write waits while another process holds the database's write lock:
  // the first check by this token records when it was seen.
  std::promise<void> locked, release;
  std::thread holder([&] {
    Status st = cli_.DB().Tx([&](db::Conn&) -> Status {
      locked.set_value();
      release.get_future().wait();
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  locked.get_future().wait();
  auto check = std::async(std::launch::async,
                          [&] { return call("GET", "/api/v1/check?app=demo&current=1.0.0", "Bearer " + readToken_); });
  // Bounded below the server's 10 s busy timeout; the check then fails the
  // expectation below instead of the request.
  std::string during;
  for (int i = 0; i < 800; ++i) {
    during = scrape();
    if (seriesValue(during, "dovrane_sqlite_busy_sleeps_total") > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  release.set_value();
  holder.join();
  auto checked = check.get();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 204) << checked->body;
  EXPECT_GT(seriesValue(during, "dovrane_sqlite_busy_sleeps_total"), 0) << during;

  std::string text = scrape();
  const std::string versions = R"(route="/api/v1/apps/:app/versions",method="POST")";
  const std::string channel = R"(route="/api/v1/apps/:app/channels/:channel")";
  struct Want {
    std::string series;
    double value;
  };
  for (const auto& w : std::vector<Want>{
           {"dovrane_http_requests_total{" + versions + ",code=\"201\"}", 2},
           {"dovrane_http_requests_total{" + versions + ",code=\"409\"}", 1},
           {"dovrane_http_requests_total{route=\"/api/v1/apps/:app/channels/:channel/draft\",method=\"POST\","
            "code=\"200\"}",
            2},
           {"dovrane_http_requests_total{" + channel + ",method=\"PUT\",code=\"200\"}", 2},
           {"dovrane_http_requests_total{route=\"/api/v1/apps/:app\",method=\"GET\",code=\"200\"}", 1},
           {"dovrane_http_requests_total{route=\"/api/v1/apps/:app\",method=\"GET\",code=\"404\"}", 1},
           {"dovrane_http_requests_total{route=\"/api/v1/check\",method=\"GET\",code=\"204\"}", 1},
           {"dovrane_publications_total", 2},
           {"dovrane_channel_moves_total", 2},
           {"dovrane_worker_queue_depth{pool=\"requests\"}", 0},
           {"dovrane_worker_queue_depth{pool=\"uploads\"}", 0},
           {"dovrane_http_refused_connections_total{listener=\"api\",reason=\"connections\"}", 0},
           {"dovrane_http_refused_connections_total{listener=\"api\",reason=\"header_bytes\"}", 0},
           {"dovrane_http_refused_connections_total{listener=\"metrics\",reason=\"connections\"}", 0},
           {"dovrane_http_header_budget_bytes", 0},
       }) {
    EXPECT_EQ(seriesValue(text, w.series), w.value) << w.series << " in\n" << text;
  }
  EXPECT_GT(seriesValue(text, "dovrane_http_response_bytes_total{route=\"/api/v1/apps/:app/versions\"}"), 0);
  EXPECT_GT(seriesValue(text, "dovrane_sqlite_busy_wait_seconds_total"), 0);
  // The read path's memory: the app detail asked for above was rendered
  // once and kept, and the catalogue followed every commit.
  EXPECT_EQ(seriesValue(text, "dovrane_answer_cache_entries"), 1) << text;
  EXPECT_EQ(seriesValue(text, "dovrane_answer_cache_misses_total"), 1) << text;
  EXPECT_GT(seriesValue(text, "dovrane_answer_cache_bytes"), 0) << text;
  EXPECT_GE(seriesValue(text, "dovrane_catalogue_builds_total"), 5) << text;
  const double age = seriesValue(text, "dovrane_catalogue_age_seconds");
  EXPECT_GE(age, 0) << text;
  EXPECT_LT(age, 5) << text;
  EXPECT_EQ(text.find("no-such-app"), std::string::npos) << "a path became a label";
  // HEAD is GET's head.
  auto head = HttpCall(metricsPort_, "HEAD", "/metrics", {}, {}, "127.0.0.1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head->body, "");
}

}  // namespace
}  // namespace dovrane::testing
