// Three `dovrane serve` processes on one PostgreSQL catalogue and one S3
// store (s3rver behind the signature checker), behind nginx as the load
// balancer, as an operator runs several servers:
//
//  - a publication through one server is listed and served by the others
//    as soon as it is answered;
//  - a promotion through one server is offered by every other server's
//    update check within one second;
//  - two publications of one version sent at the same moment through two
//    servers end in one 201 and one 409 "already published", and every
//    server serves the winner's files under a signature that verifies;
//  - two promotions of one channel (an existing one, and a new one whose
//    row does not exist yet) sent at the same moment through two servers
//    end in one 200 and one 409 naming the serial, and the manifest in the
//    store is the winner's;
//  - publications and promotions through nginx to whichever server it
//    picks, update checks through the others, and kill -9 of a server while
//    a large upload streams into it: once it is back the catalogue is whole
//    (every version's files and signature, every channel's manifest and
//    serial) and the publication sent again is published, or refused as
//    already published when the first one committed.
//
// The catalogue is always on PostgreSQL here (a database of the test's own
// on the throw-away server of support/pg_server.h), whatever
// DOVRANE_TEST_ENGINE says.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "db/db.h"
#include "faults/fault_fixture.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/s3_helpers.h"
#include "storage/storage.h"
#include "support/nginx.h"
#include "support/pg_server.h"
#include "util/encoding.h"
#include "util/stream.h"
#include "util/strings.h"

namespace dovrane::testing::faults {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

constexpr int kReplicas = 3;
// The bound for a promotion to reach every server's update check.
constexpr auto kFreshness = std::chrono::seconds(1);

std::string describe(const std::optional<RawResponse>& r) {
  return r ? fmt::format("{} {}", r->status, r->body) : "no answer";
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    s3_ = S3Peer::Start({.buckets = {"releases"}}, &why);
    ASSERT_TRUE(s3_) << why;
    dbURL_ = CatalogueURL((dir_.path() / "catalogue").string());
    ASSERT_FALSE(dbURL_.empty());

    // The operator's keys and the catalogue, through the admin commands on
    // the PostgreSQL URL (the first one creates the schema).
    op({"key", "generate", "--no-password", "--ed25519", "root"});
    op({"key", "generate", "--no-password", "--ed25519", "app"});
    rootPub_ = LastLine(ReadFile(dir_.path() / "root.pub"));
    op({"key", "keyring", "keys.json", "--key", "release:app.pub:demo"});
    op({"key", "sign", "root.key", "keys.json"});
    op({"keys-put", "keys.json"});
    op({"app", "save", "demo"});
    token_ = std::string(TrimSpace(op({"token", "create", "ci", "--role", "publish", "--app", "demo"})));
    auto key = signing::ParseSecretKey(ReadFile(dir_.path() / "app.key"));
    ASSERT_TRUE(key) << key.error().message();
    appKey_ = *key;
    auto pub = signing::ParsePublicKey(ReadFile(dir_.path() / "app.pub"));
    ASSERT_TRUE(pub) << pub.error().message();
    appPub_ = *pub;

    // nginx in front: round robin over the three, or the one that the
    // request's X-Replica header names; the answer says which one served it.
    std::string upstreams = "upstream replicas {";
    for (int i = 0; i < kReplicas; ++i) {
      ports_.push_back(FreePort());
      upstreams += fmt::format(" server 127.0.0.1:{} max_fails=0;", ports_[i]);
    }
    upstreams += " }\n  map $http_x_replica $replica { default replicas;";
    for (int i = 0; i < kReplicas; ++i) {
      upstreams += fmt::format(" {} replica{};", i, i);
    }
    upstreams += " }\n";
    for (int i = 0; i < kReplicas; ++i)
      upstreams += fmt::format("  upstream replica{} {{ server 127.0.0.1:{}; }}\n", i, ports_[i]);
    lb_ = Nginx::Start(
        "client_max_body_size 0;\n"
        "    proxy_request_buffering off;\n"
        "    proxy_http_version 1.1;\n"
        "    proxy_read_timeout 120s;\n"
        "    location / {\n"
        "      proxy_pass http://$replica;\n"
        "      proxy_set_header Host $http_host;\n"
        "      add_header X-Served-By $upstream_addr always;\n"
        "    }",
        &why, upstreams);
    ASSERT_TRUE(lb_) << why;
    base_ = fmt::format("http://127.0.0.1:{}", lb_->Port());

    for (int i = 0; i < kReplicas; ++i) {
      fs::create_directories(serverDir(i) / "spool");
      servers_.push_back(nullptr);
    }
    for (int i = 0; i < kReplicas; ++i) startServer(i, /*wait=*/false);
    for (int i = 0; i < kReplicas; ++i)
      ASSERT_TRUE(servers_[i]->WaitListening()) << "server " << i << ": " << servers_[i]->Log();

    auto db = db::OpenPostgres(dbURL_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto store = storage::New("", s3_->Settings("releases"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }

  std::map<std::string, std::string> env() const {
    return {{"DOVRANE_DATABASE_URL", dbURL_},
            {"DOVRANE_DATABASE_PATH", ""},
            {"DOVRANE_STORAGE_LOCAL_PATH", ""},
            {"DOVRANE_S3_ENDPOINT", s3_->endpoint()},
            {"DOVRANE_S3_REGION", "us-east-1"},
            {"DOVRANE_S3_BUCKET", "releases"},
            {"DOVRANE_S3_ACCESS_KEY", kPeerAccessKey},
            {"DOVRANE_S3_SECRET_KEY", kPeerSecret},
            {"DOVRANE_S3_USE_PATH_STYLE", "true"},
            {"DOVRANE_SIGNING_ROOT_KEYS", rootPub_},
            {"DOVRANE_ACTOR", "ops"},
            {"DOVRANE_CI_ISSUERS", ""},
            {"DOVRANE_LOG_LEVEL", ""},
            {"DOVRANE_URL", ""}};
  }

  std::string op(const std::vector<std::string>& args) {
    ProcResult r = RunDovrane(args, env(), dir_.path().string());
    EXPECT_EQ(r.status, 0) << Join(args, " ") << "\nstderr: " << r.err;
    return r.out;
  }

  fs::path serverDir(int i) const { return dir_.path() / fmt::format("server{}", i); }

  void startServer(int i, bool wait) {
    auto e = env();
    e["DOVRANE_SERVER_HOST"] = "127.0.0.1";
    e["DOVRANE_SERVER_PORT"] = std::to_string(ports_[i]);
    e["DOVRANE_SERVER_PUBLIC_URL"] = base_;
    e["DOVRANE_CI_ISSUERS"] = " ";
    e["DOVRANE_LOG_FORMAT"] = "json";
    e["TMPDIR"] = (serverDir(i) / "spool").string();
    servers_[i].reset();
    servers_[i] = std::make_unique<Server>(e, serverDir(i).string());
    if (wait) {
      ASSERT_TRUE(servers_[i]->WaitListening()) << "server " << i << ": " << servers_[i]->Log();
    }
  }

  // Which server nginx passed a request to, from the X-Served-By header.
  int servedBy(const RawResponse& r) const {
    std::string addr = r.Header("X-Served-By");
    for (int i = 0; i < kReplicas; ++i)
      if (addr == fmt::format("127.0.0.1:{}", ports_[i])) return i;
    ADD_FAILURE() << "served by '" << addr << "'";
    return 0;
  }

  // A request through nginx: to the server it picks, or to replica when
  // one is named.
  std::optional<RawResponse> viaLB(const std::string& method, const std::string& target, Headers headers = {},
                                   const std::string& body = "", int replica = -1) const {
    if (replica >= 0) headers.emplace_back("X-Replica", std::to_string(replica));
    return HttpCall(lb_->Port(), method, target, headers, body, fmt::format("127.0.0.1:{}", lb_->Port()));
  }
  // A request straight to server i.
  std::optional<RawResponse> direct(int i, const std::string& method, const std::string& target,
                                    const Headers& headers = {}, const std::string& body = "") const {
    return HttpCall(ports_[i], method, target, headers, body);
  }

  Headers publishHeaders() const {
    return {{"Authorization", "Bearer " + token_}, {"Content-Type", PublishContentType()}};
  }
  Headers jsonHeaders() const {
    return {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  }

  std::vector<Upload> files(const std::string& version, size_t size) {
    return {{"tool-" + version + "-amd64", "linux-amd64", "bin", RandomBytes(rng_, size)},
            {"tool-" + version + "-arm64", "linux-arm64", "bin", RandomBytes(rng_, size)}};
  }

  // The signed PUT body that moves the channel to version, drafted by server i
  // (or by whichever server nginx picks when i < 0).
  std::string signedDraft(const std::string& version, int i = -1, const std::string& channel = "stable") {
    std::string asked = Json{{"version", version}}.dump();
    const std::string target = "/api/v1/apps/demo/channels/" + channel + "/draft";
    auto r = i < 0 ? viaLB("POST", target, jsonHeaders(), asked) : direct(i, "POST", target, jsonHeaders(), asked);
    EXPECT_TRUE(r && r->status == 200) << "draft of " << version << ": " << describe(r);
    return r && r->status == 200 ? SignedPromotion(appKey_, r->body) : "";
  }

  int64_t number(const std::string& sql) {
    int64_t n = -1;
    auto st = db_->QueryRow(sql, {}, [&](const db::Row& r) -> Status {
      n = r.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) {
    std::vector<std::vector<std::string>> out;
    auto st = db_->Query(sql, {}, [&](const db::Row& r) -> Status {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) row.push_back(r.Text(c));
      out.push_back(std::move(row));
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return out;
  }
  bool recorded(const std::string& v) {
    return number("SELECT count(*) FROM versions WHERE app = 'demo' AND version = '" + v + "'") == 1;
  }

  // The object's bytes, or nullopt when it is not in the store.
  std::optional<std::string> object(const std::string& key) {
    auto r = store_->Get(key, 0, -1);
    if (!r) return std::nullopt;
    auto all = ReadAll(**r, size_t{1} << 26);
    if (!all) return std::nullopt;
    return *all;
  }

  // How long until every server but `except` offers version to a device on
  // `before`; fails the test past kFreshness.
  Clock::duration awaitOffered(const std::string& version, const std::string& before, int except,
                               Clock::time_point from) {
    std::string target = "/api/v1/check?app=demo&platform=linux-amd64&current=" + before;
    Clock::duration slowest{};
    for (int i = 0; i < kReplicas; ++i) {
      if (i == except) continue;
      while (true) {
        auto r = direct(i, "GET", target);
        if (r && r->status == 200 && Json::parse(r->body, nullptr, false).value("version", "") == version) break;
        if (Clock::now() - from > kFreshness) {
          ADD_FAILURE() << "server " << i << " does not offer " << version << " a second after its promotion: "
                        << describe(r);
          return Clock::now() - from;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      slowest = std::max(slowest, Clock::now() - from);
    }
    return slowest;
  }

  // Two requests to two servers at the same moment: everything but the last
  // byte of each first, then the last bytes together, so the two run side
  // by side. The answers in the same order.
  std::array<std::optional<RawResponse>, 2> together(const std::array<int, 2>& to,
                                                     const std::array<std::string, 2>& requests) {
    std::array<std::optional<RawResponse>, 2> answers;
    std::array<std::unique_ptr<RawConn>, 2> conns;
    for (int k = 0; k < 2; ++k) {
      conns[k] = std::make_unique<RawConn>(ports_[to[k]]);
      EXPECT_TRUE(conns[k]->Send(std::string_view(requests[k]).substr(0, requests[k].size() - 1)));
    }
    std::barrier go(2);
    auto finish = [&](int k) {
      go.arrive_and_wait();
      conns[k]->Send(std::string_view(requests[k]).substr(requests[k].size() - 1));
      answers[k] = conns[k]->Read(std::chrono::seconds(60));
    };
    std::thread other(finish, 1);
    finish(0);
    other.join();
    return answers;
  }
  std::string request(const std::string& method, const std::string& target, const std::string& contentType,
                      const std::string& body) const {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        method, target, token_, contentType, body.size(), body);
  }

  // Everything wrong with the catalogue, read from the database and the
  // store as any process would read them, and SHA256SUMS through nginx.
  std::vector<std::string> problems(size_t filesPerVersion) {
    std::vector<std::string> p;
    for (auto& v : rows("SELECT id, version, signed_by FROM versions WHERE app = 'demo'", 3)) {
      auto fileRows = rows("SELECT name, sha256, size, object_key FROM files WHERE version_id = " + v[0] +
                               " ORDER BY name",
                           4);
      if (fileRows.size() != filesPerVersion)
        p.push_back(fmt::format("{}: {} file rows", v[1], fileRows.size()));
      std::vector<signing::SumsEntry> entries;
      for (auto& f : fileRows) {
        entries.push_back({f[0], f[1]});
        auto info = store_->Stat(f[3]);
        if (!info) p.push_back(fmt::format("{}: blob {} missing: {}", v[1], f[3], info.error().message()));
        else if (std::to_string(info->size) != f[2])
          p.push_back(fmt::format("{}: blob {} has {} bytes, the row says {}", v[1], f[3], info->size, f[2]));
      }
      if (v[2].empty()) {
        p.push_back(v[1] + ": not signed");
        continue;
      }
      if (!object("demo/versions/" + v[1] + "/SHA256SUMS.minisig"))
        p.push_back(v[1] + ": signature object missing");
      auto sums = viaLB("GET", "/demo/" + v[1] + "/SHA256SUMS");
      auto sig = viaLB("GET", "/demo/" + v[1] + "/SHA256SUMS.minisig");
      if (!sums || sums->status != 200 || !sig || sig->status != 200) {
        p.push_back(fmt::format("{}: SHA256SUMS {}, its signature {}", v[1], describe(sums), describe(sig)));
      } else {
        if (sums->body != signing::Sums(entries)) p.push_back(v[1] + ": SHA256SUMS is not the files' list");
        if (!signing::Verify({appPub_}, sums->body, sig->body)) p.push_back(v[1] + ": SHA256SUMS does not verify");
      }
    }
    for (auto& r : rows("SELECT version FROM events WHERE app = 'demo' AND action = 'publish' AND version NOT IN "
                        "(SELECT version FROM versions WHERE app = 'demo')",
                        1))
      p.push_back("publish event of " + r[0] + " without its version");
    for (auto& r : rows("SELECT version FROM versions WHERE app = 'demo' AND version NOT IN "
                        "(SELECT version FROM events WHERE app = 'demo' AND action = 'publish')",
                        1))
      p.push_back("version " + r[0] + " without its publish event");
    for (auto& r : rows("SELECT version, count(*) FROM events WHERE app = 'demo' AND action = 'publish' "
                        "GROUP BY version HAVING count(*) > 1",
                        2))
      p.push_back(fmt::format("{} publish events of {}", r[1], r[0]));

    for (auto& c : rows("SELECT c.name, c.serial, c.manifest_key, v.version FROM channels c "
                        "JOIN versions v ON v.id = c.version_id WHERE c.app = 'demo'",
                        4)) {
      std::string where = c[0] + " serial " + c[1];
      auto json = object(c[2]);
      auto sig = object(c[2] + ".minisig");
      if (!json || !sig) {
        p.push_back(where + ": manifest object " + c[2] + " or its signature missing");
        continue;
      }
      auto m = signing::ParseManifest(*json);
      if (!m || std::to_string(m->Serial) != c[1] || m->Version != c[3])
        p.push_back(fmt::format("{}: {} is not the manifest of {}", where, c[2], c[3]));
      if (!signing::Verify({appPub_}, *json, *sig)) p.push_back(where + ": manifest signature does not verify");
      auto moves = number("SELECT count(*) FROM events WHERE app = 'demo' AND action IN "
                          "('promote', 'rollback', 'resign', 'rollout') AND detail LIKE '" + c[0] + " serial %'");
      if (std::to_string(moves) != c[1]) p.push_back(fmt::format("{}: {} move events", where, moves));
      // Every server serves the manifest in force.
      for (int i = 0; i < kReplicas; ++i) {
        auto served = direct(i, "GET", "/demo/channels/" + c[0] + ".json");
        if (!served || served->body != *json)
          p.push_back(fmt::format("{}: server {} serves another manifest: {}", where, i, describe(served)));
      }
    }
    return p;
  }

  void expectWhole(const std::string& when, size_t filesPerVersion = 2) {
    auto p = problems(filesPerVersion);
    EXPECT_TRUE(p.empty()) << when << ":\n  " << Join(p, "\n  ");
  }

  TempDir dir_;
  std::unique_ptr<S3Peer> s3_;
  std::string dbURL_, rootPub_, token_, base_;
  signing::SecretKey appKey_;
  signing::PublicKey appPub_;
  std::vector<int> ports_;
  std::unique_ptr<Nginx> lb_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<storage::Storage> store_;
  std::mt19937_64 rng_{std::random_device{}()};
};

TEST_F(Replicas, ThreeServersOnOnePostgreSQLBehindNginx) {
  auto lapStart = Clock::now();
  auto lap = [&](const char* what) {
    auto now = Clock::now();
    std::cout << what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(now - lapStart).count()
              << " ms" << std::endl;
    lapStart = now;
  };
  // A publication through server 0 is there on the others as soon as it is
  // answered: in the app's detail and as a file.
  {
    SCOPED_TRACE("publication seen by the others");
    auto fs = files("1.0.0", 4096);
    auto r = direct(0, "POST", "/api/v1/apps/demo/versions", publishHeaders(),
                    SignedPublicationForm(appKey_, "1.0.0", fs));
    ASSERT_TRUE(r && r->status == 201) << describe(r);
    for (int i = 1; i < kReplicas; ++i) {
      auto detail = direct(i, "GET", "/api/v1/apps/demo");
      ASSERT_TRUE(detail && detail->status == 200) << describe(detail);
      auto versions = Json::parse(detail->body)["versions"];
      ASSERT_EQ(versions.size(), 1u) << "server " << i << ": " << detail->body;
      EXPECT_EQ(versions[0]["version"], "1.0.0");
      auto file = direct(i, "GET", "/demo/1.0.0/" + fs[1].name);
      ASSERT_TRUE(file && file->status == 200) << "server " << i << ": " << describe(file);
      EXPECT_TRUE(file->body == fs[1].content) << "server " << i;
    }
  }

  // A promotion through server 1 is offered by the update check of the
  // others within a second.
  Clock::duration slowest{};
  {
    SCOPED_TRACE("promotion offered by the others");
    std::string body = signedDraft("1.0.0", 1);
    ASSERT_FALSE(body.empty());
    auto r = direct(1, "PUT", "/api/v1/apps/demo/channels/stable", jsonHeaders(), body);
    ASSERT_TRUE(r && r->status == 200) << describe(r);
    slowest = std::max(slowest, awaitOffered("1.0.0", "0.9.0", 1, Clock::now()));
  }

  lap("publication seen at once, promotion offered");
  // Two publications of one version with other files, sent at the same
  // moment through two servers: one is published, the other refused as
  // already published, and the signature in the store is the one of the
  // files recorded (problems() checks SHA256SUMS against it).
  for (int round = 0; round < 3 && !HasFatalFailure(); ++round) {
    SCOPED_TRACE(fmt::format("simultaneous publications, round {}", round));
    std::string v = fmt::format("1.0.{}", round + 1);
    std::array<std::vector<Upload>, 2> fs = {files(v, 256 << 10), files(v, 256 << 10)};
    int first = round % kReplicas, second = (round + 2) % kReplicas;
    auto answers = together({first, second},
                            {request("POST", "/api/v1/apps/demo/versions", PublishContentType(),
                                     SignedPublicationForm(appKey_, v, fs[0])),
                             request("POST", "/api/v1/apps/demo/versions", PublishContentType(),
                                     SignedPublicationForm(appKey_, v, fs[1]))});
    ASSERT_TRUE(answers[0] && answers[1]) << describe(answers[0]) << " / " << describe(answers[1]);
    std::multiset<int> statuses = {answers[0]->status, answers[1]->status};
    ASSERT_EQ(statuses, (std::multiset<int>{201, 409})) << describe(answers[0]) << " / " << describe(answers[1]);
    int winner = answers[0]->status == 201 ? 0 : 1;
    EXPECT_EQ(answers[1 - winner]->body, "{\"error\":\"conflict: demo " + v + " is already published\"}\n");
    for (int i = 0; i < kReplicas; ++i) {
      auto file = direct(i, "GET", "/demo/" + v + "/" + fs[winner][0].name);
      ASSERT_TRUE(file && file->status == 200) << "server " << i << ": " << describe(file);
      EXPECT_TRUE(file->body == fs[winner][0].content) << "server " << i << " serves the refused publication's file";
    }
  }
  expectWhole("after simultaneous publications");

  lap("simultaneous publications");
  // Two promotions of "stable" to two versions, drafted with the same
  // serial and sent at the same moment through two servers: one moves the
  // channel, the other is refused by the serial, and the manifest in the
  // store and on every server is the winner's.
  {
    int wins[kReplicas] = {};
    for (int round = 0; round < 5 && !HasFatalFailure(); ++round) {
      SCOPED_TRACE(fmt::format("simultaneous promotions, round {}", round));
      std::string a = fmt::format("1.1.{}", 2 * round), b = fmt::format("1.1.{}", 2 * round + 1);
      for (const auto& v : {a, b}) {
        auto r = viaLB("POST", "/api/v1/apps/demo/versions", publishHeaders(),
                       SignedPublicationForm(appKey_, v, files(v, 1024)));
        ASSERT_TRUE(r && r->status == 201) << describe(r);
      }
      // The first promotion of a new channel, whose row does not exist yet,
      // in the same way.
      std::string fresh = fmt::format("beta-{}", round);
      for (const std::string& channel : {fresh, std::string("stable")}) {
        int64_t before = number("SELECT coalesce(max(serial), 0) FROM channels WHERE app = 'demo' AND name = '" +
                                channel + "'");
        int first = round % kReplicas, second = (round + 1) % kReplicas;
        std::string bodies[2] = {signedDraft(a, first, channel), signedDraft(b, second, channel)};
        ASSERT_FALSE(bodies[0].empty() || bodies[1].empty());
        std::string target = "/api/v1/apps/demo/channels/" + channel;
        auto answers = together({first, second}, {request("PUT", target, "application/json", bodies[0]),
                                                   request("PUT", target, "application/json", bodies[1])});
        ASSERT_TRUE(answers[0] && answers[1]) << describe(answers[0]) << " / " << describe(answers[1]);
        std::multiset<int> statuses = {answers[0]->status, answers[1]->status};
        ASSERT_EQ(statuses, (std::multiset<int>{200, 409})) << describe(answers[0]) << " / " << describe(answers[1]);
        int winner = answers[0]->status == 200 ? 0 : 1;
        ++wins[winner == 0 ? first : second];
        EXPECT_EQ(answers[1 - winner]->body,
                  fmt::format("{{\"error\":\"conflict: manifest serial {}, the channel expects {}\"}}\n", before + 1,
                              before + 2));
        std::string won = winner == 0 ? a : b;
        EXPECT_EQ(Json::parse(answers[winner]->body).value("serial", int64_t{0}), before + 1) << answers[winner]->body;
        auto stored = object(fmt::format("demo/channels/{}/{}.json", channel, before + 1));
        ASSERT_TRUE(stored);
        auto m = signing::ParseManifest(*stored);
        ASSERT_TRUE(m) << *stored;
        EXPECT_EQ(m->Version, won) << channel << ": the manifest in the store is the refused promotion's";
        if (channel == "stable") awaitOffered(won, "1.0.0", -1, Clock::now());
      }
    }
    expectWhole("after simultaneous promotions");
    lap("simultaneous promotions");
    std::cout << "simultaneous promotions won per server:";
    for (int w : wins) std::cout << " " << w;
    std::cout << std::endl;
  }

  // Publications and promotions through nginx to whichever server it
  // picks, update checks through the others, and a kill -9 of a server in
  // the middle of a large upload now and then.
  {
    std::string current = "1.1.9";
    Clock::duration largePublication{};
    auto served = [&](const std::optional<RawResponse>& r) { return r ? servedBy(*r) : -1; };
    for (int round = 0; round < 6 && !HasFatalFailure(); ++round) {
      SCOPED_TRACE(fmt::format("through nginx, round {}", round));
      std::string v = fmt::format("2.0.{}", round);
      bool kill = round % 2 == 1;
      // Large files for the rounds with a kill, so the upload is still
      // streaming when it comes, and for the first, which learns how long
      // such a publication takes.
      auto fs = files(v, kill || round == 0 ? (4 << 20) : (64 << 10));
      std::string form = SignedPublicationForm(appKey_, v, fs);
      if (!kill) {
        auto t0 = Clock::now();
        auto r = viaLB("POST", "/api/v1/apps/demo/versions", publishHeaders(), form);
        ASSERT_TRUE(r && r->status == 201) << describe(r);
        if (round == 0) largePublication = Clock::now() - t0;
        int by = served(r);
        for (int i = 0; i < kReplicas; ++i) {
          if (i == by) continue;
          auto d = direct(i, "GET", "/api/v1/apps/demo");
          ASSERT_TRUE(d && d->status == 200);
          EXPECT_EQ(Json::parse(d->body)["versions"][0]["version"], v) << "server " << i;
        }
      } else {
        int victim = static_cast<int>(rng_() % kReplicas);
        std::optional<RawResponse> answer;
        std::thread upload(
            [&] { answer = viaLB("POST", "/api/v1/apps/demo/versions", publishHeaders(), form, victim); });
        // Once the upload has begun to reach the victim's spool, a random
        // moment within the time a whole publication takes: while the body
        // streams in, while it is stored or committed, or after its answer.
        auto spooling = [&] {
          std::error_code ec;
          for (auto& e : fs::recursive_directory_iterator(serverDir(victim) / "spool", ec))
            if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
          return false;
        };
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!spooling() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The first kill comes while the body streams in.
        auto span = round == 1 ? 20000 : std::chrono::duration_cast<std::chrono::microseconds>(largePublication).count();
        std::this_thread::sleep_for(std::chrono::microseconds(rng_() % std::max<int64_t>(span, 1)));
        servers_[victim]->Kill();
        upload.join();
        bool answered = answer && answer->status == 201;
        // While it is down the others answer, nginx passing reads on.
        auto check = viaLB("GET", "/api/v1/check?app=demo&platform=linux-amd64&current=0.0.1");
        ASSERT_TRUE(check && check->status == 200) << describe(check);
        startServer(victim, true);
        if (HasFatalFailure()) return;
        bool committed = recorded(v);
        std::cout << "kill -9 of server " << victim << " during the publication of " << v << ": "
                  << (answered ? "after its answer" : committed ? "after the commit, answer lost" : "before the commit")
                  << std::endl;
        expectWhole("after the kill during " + v);
        auto again = viaLB("POST", "/api/v1/apps/demo/versions", publishHeaders(), form);
        ASSERT_TRUE(again) << "no answer to the retry";
        if (committed) {
          EXPECT_EQ(again->status, 409);
          EXPECT_EQ(again->body, "{\"error\":\"conflict: demo " + v + " is already published\"}\n");
        } else {
          EXPECT_EQ(again->status, 201) << again->body;
        }
        ASSERT_TRUE(recorded(v));
      }
      std::string body = signedDraft(v);
      ASSERT_FALSE(body.empty());
      auto p = viaLB("PUT", "/api/v1/apps/demo/channels/stable", jsonHeaders(), body);
      auto answeredAt = Clock::now();
      ASSERT_TRUE(p && p->status == 200) << describe(p);
      slowest = std::max(slowest, awaitOffered(v, current, served(p), answeredAt));
      current = v;
    }
    expectWhole("at the end");
  }
  lap("through nginx with kills");
  std::cout << "slowest promotion to reach every other server's update check: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;
}

}  // namespace
}  // namespace dovrane::testing::faults
