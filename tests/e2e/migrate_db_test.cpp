// Growing from one machine with the real binary: a catalogue made on SQLite
// by CI jobs and the operator's commands (versions with signed SHA256SUMS,
// a rollback, a yank, a staged rollout, a second channel, a token app,
// tokens, a domain, the transparency log) is moved with `dovrane migrate-db` into an empty database of the
// test's PostgreSQL server; served from there, every route answers as it
// did from SQLite, to the byte; a second copy is refused and changes
// nothing; and the server goes on writing after the copied rows.
#include <re2/re2.h>

#include "e2e/deployment.h"

namespace dovrane::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Route {
  std::string target;
  bool withToken;
  int status = 200;  // from either engine
  std::string host = "127.0.0.1";
};

// What a client sees of an answer: the status, every header but Date, and
// the body.
std::string Seen(const std::optional<RawResponse>& r) {
  if (!r) return "no answer";
  std::string out = fmt::format("{}\n", r->status);
  for (const auto& [name, value] : r->headers)
    if (!EqualFold(name, "Date")) out += fmt::format("{}: {}\n", name, value);
  return out + "\n" + r->body;
}

TEST(MigrateDB, ThePostgreSQLCatalogueAnswersAsTheSQLiteOneDid) {
  if (OnPostgres())
    GTEST_SKIP() << "the copy starts from a SQLite catalogue; this run keeps catalogues on PostgreSQL";
  auto pg = PgServer::Shared();
  ASSERT_TRUE(pg) << pg.error().message();
  Deployment d("local", /*withLog=*/true);
  ASSERT_TRUE(d.Ready());

  // CI jobs release tool and inhouse; tool's stable is rolled back from
  // 1.1.0, which is then yanked, and 1.2.0 goes to half the devices of
  // stable and to every device of beta.
  auto release = [&](const std::string& app, const std::string& version,
                     std::vector<std::string> extra = {}) {
    std::string file = (d.JobDir() / (app + "-" + version)).string();
    WriteFile(file, fmt::format("{} {} for linux-amd64\n", app, version));
    std::vector<std::string> args = {"release", "--app", app, "--version", version, "--file",
                                     file + ":linux-amd64:bin:" + app, "--notes", "Release " + version};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcResult r = d.Job(args, d.TagJob(version), "tool.key");
    EXPECT_EQ(r.status, 0) << app << " " << version << ": " << r.err;
  };
  release("tool", "1.0.0");
  release("tool", "1.1.0");
  ProcResult back = d.Job({"promote", "--app", "tool", "--version", "1.0.0"}, d.TagJob("1.0.0"), "tool.key");
  ASSERT_EQ(back.status, 0) << back.err;
  d.Op({"yank", "tool", "1.1.0", "crashes", "on", "start"});
  release("tool", "1.2.0", {"--rollout", "50"});
  Deployment::Json beta = d.TagJob("1.2.0");
  beta["environment"] = "beta";
  ProcResult toBeta =
      d.Job({"promote", "--app", "tool", "--version", "1.2.0", "--channel", "beta"}, beta, "tool.key");
  ASSERT_EQ(toBeta.status, 0) << toBeta.err;
  const std::string token =
      std::string(TrimSpace(d.Op({"token", "create", "reader", "--role", "read", "--app", "inhouse"})));
  d.Op({"token", "create", "ops", "--role", "admin", "--ttl", "720h"});
  d.Op({"domain", "save", "--mode=autoindex", "files.example", "/pub/", "tool"});
  // A write through the server last: its picture of the catalogue then
  // holds the admin commands' writes too, with no wait for its poll.
  release("inhouse", "1.0.0");
  ASSERT_FALSE(HasFailure());

  const std::vector<Route> routes = {
      {"/api/v1/apps", false},
      {"/api/v1/apps/tool", false},
      {"/api/v1/apps/tool?yanked=true", false},
      // Device a is inside stable's rollout of 1.2.0, device e outside.
      {"/api/v1/check?app=tool&current=0.9.0&device=a", false},
      {"/api/v1/check?app=tool&current=0.9.0&device=e", false},
      {"/api/v1/check?app=tool&current=1.0.0&channel=beta", false},
      {"/", false},
      {"/keys.json", false},
      {"/keys.json.minisig", false},
      {"/tool/", false},
      {"/tool/index.json", false},
      {"/tool/channels/stable.json", false},
      {"/tool/channels/stable.json.minisig", false},
      {"/tool/channels/beta.json", false},
      {"/tool/channels/beta.json.minisig", false},
      {"/tool/1.2.0/SHA256SUMS", false},
      {"/tool/1.2.0/SHA256SUMS.minisig", false},
      {"/tool/1.2.0/tool", false},
      {"/tool/1.1.0/tool", false},
      {"/tool/latest/", false},
      {"/inhouse/", false, 404},
      {"/api/v1/apps", true},
      {"/api/v1/apps/inhouse", true},
      {"/api/v1/check?app=inhouse&current=0.1.0", true},
      {"/inhouse/", true},
      {"/inhouse/index.json", true},
      {"/inhouse/channels/stable.json", true},
      {"/inhouse/channels/stable.json.minisig", true},
      {"/inhouse/1.0.0/SHA256SUMS", true},
      {"/inhouse/1.0.0/inhouse", true},
      {"/pub/", false, 200, "files.example"},
      {"/pub/tool", false, 200, "files.example"},
      // The transparency log holds 11 leaves by now.
      {"/log/checkpoint", false},
      {"/log/tile/8/0/000.p/11", false},
      {"/log/tile/8/data/000.p/11", false},
  };
  auto answers = [&] {
    std::vector<std::string> out;
    for (const Route& r : routes) {
      Headers h;
      if (r.withToken) h.emplace_back("Authorization", "Bearer " + token);
      out.push_back(
          Seen(HttpCall(d.Port(), "GET", r.target, h, "", fmt::format("{}:{}", r.host, d.Port()))));
    }
    return out;
  };
  const std::vector<std::string> onSQLite = answers();
  for (size_t i = 0; i < routes.size(); ++i)
    EXPECT_TRUE(onSQLite[i].starts_with(fmt::format("{}\n", routes[i].status)))
        << routes[i].target << "\n" << onSQLite[i];
  d.StopServer();
  const std::string tokens = d.Op({"token", "list"});
  // The reader's last use is in the list, so the copy must carry it.
  EXPECT_TRUE(RE2::PartialMatch(tokens, R"(reader +read +inhouse .* inhouse +0\.1\.0\n)")) << tokens;

  // The operator copies the catalogue into an empty database.
  const std::string url = CatalogueURL((d.Dir() / "postgres").string());
  ASSERT_FALSE(url.empty());
  const std::string password = (*pg)->Password();
  ASSERT_NE(url.find(password), std::string::npos);
  // A wrong password is refused without showing it.
  std::string wrong = url;
  wrong.replace(wrong.find(password), password.size(), "not-the-password");
  ProcResult denied = d.Admin({"migrate-db", wrong});
  EXPECT_NE(denied.status, 0);
  EXPECT_EQ((denied.out + denied.err).find("not-the-password"), std::string::npos) << denied.err;
  ProcResult moved = d.Admin({"migrate-db", url});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(RE2::PartialMatch(moved.out, R"(\nversions +4 rows  SHA-256 [0-9a-f]{64}\n)")) << moved.out;
  EXPECT_NE(moved.out.find("every table compared equal"), std::string::npos) << moved.out;
  EXPECT_EQ((moved.out + moved.err).find(password), std::string::npos) << moved.out << moved.err;

  // A second copy finds the catalogue and leaves it as it was.
  ProcResult again = d.Admin({"migrate-db", url});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already holds a catalogue"), std::string::npos) << again.err;
  EXPECT_EQ((again.out + again.err).find(password), std::string::npos) << again.out << again.err;

  // Served from PostgreSQL, every answer is the one SQLite gave.
  d.UseDatabase(url);
  EXPECT_EQ(d.Op({"token", "list"}), tokens);
  ASSERT_TRUE(d.StartServer());
  const std::vector<std::string> onPostgres = answers();
  for (size_t i = 0; i < routes.size(); ++i)
    EXPECT_EQ(onPostgres[i], onSQLite[i])
        << routes[i].target << (routes[i].withToken ? " with the token" : "");

  // The server writes on PostgreSQL after the copied rows: a new version,
  // a new event for each step, stable's next serial.
  release("tool", "1.3.0");
  auto check = d.Call("GET", "/api/v1/check?app=tool&current=1.2.0");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200) << check->body;
  EXPECT_EQ(Deployment::Json::parse(check->body, nullptr, false).value("version", ""), "1.3.0")
      << check->body;
  auto manifest = d.Call("GET", "/tool/channels/stable.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(Deployment::Json::parse(manifest->body, nullptr, false).value("serial", 0), 5)
      << manifest->body;
  auto file = d.Call("GET", "/tool/1.3.0/tool");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "tool 1.3.0 for linux-amd64\n");
  EXPECT_EQ(d.Count("SELECT COUNT(*) FROM versions"), 4) << "the SQLite file was written";
  EXPECT_EQ(d.Server().Log().find(password), std::string::npos);
}

}  // namespace
}  // namespace dovrane::testing
