// The transparency log through the real binary: a deployment whose server
// and admin commands keep the log (`log keygen`, signing.log_key) runs
// releases, a rollback, a yank and a re-sign; every accepted signature
// must be one leaf, in order, and nothing else. The log is then judged by
// an independent reader, a small Go program built against Debian's
// golang.org/x/mod (sumdb/note, sumdb/tlog), and by dovrane's own clients:
// `get --log-key`, the ci commands' own-leaf check and `log verify`, which
// must accept the honest log and refuse each tampering a proxy in front of
// the server applies (a changed tile, a checkpoint of another key, a
// forked tree, a leaf the tree does not hold).
#include <sys/stat.h>

#include "e2e/deployment.h"
#include "signing/note.h"
#include "signing/tlog.h"
#include "support/http_stand_in.h"
#include "util/encoding.h"

#include "cli/get.h"

namespace dovrane::testing {
namespace {

namespace fs = std::filesystem;
namespace tl = signing::tlog;

// Builds tests/peers/tlogcheck with Go in GOPATH mode over Debian's module
// sources; empty with the reason in why when Go is missing (a failed build
// fails the test).
std::string buildGoChecker(const fs::path& dir, std::string& why) {
  if (RunProgram({"sh", "-c", "command -v go"}).status != 0) {
    why = "go is not installed (scripts/bootstrap.sh installs golang-go and golang-golang-x-mod-dev)";
    return "";
  }
  fs::path src = fs::path(DOVRANE_SOURCE_DIR) / "tests/peers/tlogcheck/main.go";
  fs::path out = dir / "tlogcheck";
  ProcResult r = RunProgram({"go", "build", "-o", out.string(), src.string()},
                            {{"GO111MODULE", "off"},
                             {"GOPATH", "/usr/share/gocode"},
                             {"GOCACHE", (dir / "gocache").string()},
                             {"GOFLAGS", ""},
                             {"HOME", dir.string()}},
                            dir.string());
  EXPECT_EQ(r.status, 0) << "go build tlogcheck: " << r.err;
  if (r.status != 0) return "";
  return out.string();
}

// The leaf a signature of these bytes makes.
std::string Leaf(const std::string& kind, const std::string& app, const std::string& subject,
                 const std::string& bytes, const std::string& signature) {
  return tl::MakeRecord(kind, app, subject, bytes, signature).Text();
}

// A whole log built in memory from its records, served as the service
// would serve it, for the proxy's fork.
class MemoryLog {
 public:
  MemoryLog(const std::vector<std::string>& records, const signing::NoteSigner& signer, std::string origin)
      : records_(records), hashes_(tl::StoredHashesOf(records)) {
    const auto n = static_cast<int64_t>(records_.size());
    checkpoint_ = *signer.Sign(tl::Checkpoint{std::move(origin), n, *tl::TreeHash(n, tl::ReaderOver(hashes_))}.Text());
  }
  const std::string& Checkpoint() const { return checkpoint_; }
  std::optional<std::string> Tile(const std::string& path) const {
    auto t = tl::ParseTilePath(path);
    if (!t) return std::nullopt;
    std::string out;
    for (int64_t i = t->N * 256; i < t->N * 256 + t->W; ++i) {
      if (t->L < 0) {
        if (i >= static_cast<int64_t>(records_.size())) return std::nullopt;
        out += records_[static_cast<size_t>(i)];
      } else {
        auto at = static_cast<size_t>(tl::StoredHashIndex(t->L * 8, i));
        if (at >= hashes_.size()) return std::nullopt;
        out += tl::HashBytes(hashes_[at]);
      }
    }
    return out;
  }
  std::optional<std::string> Lookup(const std::string& hex) const {
    for (size_t i = 0; i < records_.size(); ++i)
      if (tl::HashHex(tl::RecordHash(records_[i])) == hex) return std::to_string(i) + "\n";
    return std::nullopt;
  }

 private:
  std::vector<std::string> records_;
  std::vector<tl::Hash> hashes_;
  std::string checkpoint_;
};

// A proxy in front of the server that passes everything through, but for
// the log's answers when a tampering is set.
class TamperProxy {
 public:
  enum class Mode { kHonest, kTile, kCheckpoint, kFork, kMissingLeaf };
  explicit TamperProxy(int port)
      : port_(port), standIn_([this](const HttpExchange& ex) { return answer(ex); }) {}
  std::string Url() const { return standIn_.url(); }
  void Set(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  void SetCheckpoint(std::string note) {
    std::lock_guard lock(mu_);
    checkpoint_ = std::move(note);
  }
  void SetNewest(int64_t index) {
    std::lock_guard lock(mu_);
    newest_ = index;
  }
  void SetFork(std::shared_ptr<MemoryLog> fork) {
    std::lock_guard lock(mu_);
    fork_ = std::move(fork);
  }

 private:
  HttpAnswer answer(const HttpExchange& ex) {
    std::lock_guard lock(mu_);
    const std::string& t = ex.target;
    if (mode_ == Mode::kFork && t.starts_with("/log/")) {
      std::optional<std::string> body;
      if (t == "/log/checkpoint") body = fork_->Checkpoint();
      else if (t.starts_with("/log/tile/")) body = fork_->Tile(t.substr(5));
      else if (t.starts_with("/log/lookup/")) body = fork_->Lookup(t.substr(12));
      return body ? HttpAnswer{200, {}, *body} : HttpAnswer{404, {}, ""};
    }
    auto r = HttpCall(port_, ex.method, ex.target, {}, ex.body, fmt::format("127.0.0.1:{}", port_));
    if (!r) return {502, {}, ""};
    HttpAnswer a{r->status, {}, r->body};
    for (const auto& [k, v] : r->headers)
      if (EqualFold(k, "content-type") || EqualFold(k, "cache-control")) a.headers.emplace_back(k, v);
    if (mode_ == Mode::kCheckpoint && t == "/log/checkpoint") a.body = checkpoint_;
    if (mode_ == Mode::kTile && t.starts_with("/log/tile/8/0/") && !a.body.empty()) a.body[5] ^= 1;
    if (mode_ == Mode::kMissingLeaf) {
      // The newest leaf is gone from the data and from the lookups.
      if (t.starts_with("/log/tile/8/data/") && !a.body.empty())
        a.body.resize(a.body.rfind('\n', a.body.size() - 2) + 1);
      if (t.starts_with("/log/lookup/") && a.body == std::to_string(newest_) + "\n") a = {404, {}, ""};
    }
    return a;
  }

  int port_;
  std::mutex mu_;
  Mode mode_ = Mode::kHonest;
  std::string checkpoint_;
  std::shared_ptr<MemoryLog> fork_;
  int64_t newest_ = -1;
  StandIn standIn_;
};

class TransparencyLog : public ::testing::Test {
 protected:
  // The records the server holds, in index order.
  static std::vector<std::string> Leaves(const Deployment& d) {
    std::vector<std::string> out;
    for (auto& row : d.Rows("SELECT record FROM log_leaves ORDER BY idx", 1)) out.push_back(row[0]);
    return out;
  }
  static std::string Object(const Deployment& d, const std::string& key) {
    auto r = d.Store()->Get(key, 0, -1);
    EXPECT_TRUE(r) << key;
    if (!r) return "";
    auto all = ReadAll(**r, 1 << 20, key);
    return all ? *all : "";
  }
  static std::string Served(const Deployment& d, const std::string& path) {
    auto r = d.Call("GET", path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }
};

TEST_F(TransparencyLog, EveryAcceptedSignatureIsOneLeafThatClientsAndGoVerify) {
  Deployment d("local", /*withLog=*/true);
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(d.LogKey().empty());
  const fs::path user = d.Dir() / "user";
  fs::create_directories(user);
  const std::string bin = ReadFile("/bin/echo");
  for (const char* v : {"1.0.0", "1.1.0"}) {
    fs::create_directories(d.JobDir() / v);
    WriteFile(d.JobDir() / v / "tool", bin + v);
  }
  auto file = [&](const std::string& v) {
    return (d.JobDir() / v / "tool").string() + ":" + cli::MachinePlatform() + ":bin";
  };
  const Deployment::Env logged = {{"DOVRANE_LOG_KEY", d.LogKey()}};

  // Two releases by CI jobs that check their own leaves, a refused
  // publication, a rollback, a yank and the scheduled re-sign.
  for (const char* v : {"1.0.0", "1.1.0"}) {
    ProcResult r = d.Job({"release", "--app", "tool", "--version", v, "--file", file(v)}, d.TagJob(v), "tool.key",
                         logged);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("logged sums tool {} in the transparency log of", v)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("logged manifest tool stable#"), std::string::npos) << r.out;
  }
  ProcResult again = d.Job({"publish", "--app", "tool", "--version", "1.1.0", "--file", file("1.1.0")},
                           d.TagJob("1.1.0"), "tool.key");
  EXPECT_NE(again.status, 0);
  const std::string checkpoint5 = Served(d, "/log/checkpoint");
  std::string goDir = (d.Dir() / "go").string();
  fs::create_directories(goDir);
  std::string why;
  const std::string checker = buildGoChecker(goDir, why);
  const fs::path firstCheckpoint = d.Dir() / "checkpoint-5";
  if (!checker.empty()) {
    ProcResult g = RunProgram({checker, "-url", d.Base(), "-key", d.LogKey(), "-save", firstCheckpoint.string()});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(g.out.ends_with(fmt::format("ok 5 127.0.0.1:{}/log\n", d.Port()))) << g.out;
  }
  ASSERT_EQ(d.Job({"promote", "--app", "tool", "--version", "1.0.0"}, d.TagJob("1.0.0"), "tool.key", logged).status, 0);
  EXPECT_EQ(d.Op({"yank", "tool", "1.1.0", "broken"}), "");
  ProcResult resign = d.Job({"resign", "--app", "tool"}, d.ResignJob(), "tool.key");
  ASSERT_EQ(resign.status, 0) << resign.err;

  // Exactly one leaf per accepted signature, in the order of acceptance.
  std::vector<std::string> want = {
      Leaf("keys", "-", "-", Served(d, "/keys.json"), Served(d, "/keys.json.minisig"))};
  for (const char* v : {"1.0.0", "1.1.0"})
    want.push_back(Leaf("sums", "tool", v, Served(d, fmt::format("/tool/{}/SHA256SUMS", v)),
                        Served(d, fmt::format("/tool/{}/SHA256SUMS.minisig", v))));
  auto manifest = [&](int serial) {
    std::string key = fmt::format("tool/channels/stable/{}.json", serial);
    return Leaf("manifest", "tool", fmt::format("stable#{}", serial), Object(d, key), Object(d, key + ".minisig"));
  };
  want.insert(want.begin() + 2, manifest(1));
  want.push_back(manifest(2));
  want.push_back(manifest(3));
  want.push_back(manifest(4));
  EXPECT_EQ(Leaves(d), want);
  EXPECT_EQ(d.Count("SELECT COUNT(*) FROM log_hashes"), tl::StoredHashCount(7));

  // The independent reader: every tile, every leaf and the consistency with
  // the checkpoint it saw before the rollback.
  if (!checker.empty()) {
    ProcResult g = RunProgram({checker, "-url", d.Base(), "-key", d.LogKey(), "-old", firstCheckpoint.string()});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string lines;
    for (size_t i = 0; i < want.size(); ++i) lines += fmt::format("{} {}", i, want[i]);
    EXPECT_EQ(g.out, lines + fmt::format("ok 7 127.0.0.1:{}/log\n", d.Port()));
  }

  // The served forms: the checkpoint is revalidated, full tiles are kept.
  auto cp = d.Call("GET", "/log/checkpoint");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Header("Cache-Control"), "no-cache");
  EXPECT_TRUE(cp->body.starts_with(fmt::format("127.0.0.1:{}/log\n7\n", d.Port()))) << cp->body;
  auto data = d.Call("GET", "/log/tile/8/data/000.p/7");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, Join(want, ""));
  EXPECT_EQ(d.Call("GET", "/log/tile/8/data/000.p/8")->status, 404);
  EXPECT_EQ(d.Call("GET", "/log/tile/8/0/000")->status, 404);
  EXPECT_EQ(d.Call("GET", "/log/tile/8/0/00.p/7")->status, 404);

  // The clients accept the honest log.
  ProcResult got = d.Get({"tool", "--log-key", d.LogKey(), "-o", (user / "tool").string()}, user);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(ReadFile(user / "tool"), bin + "1.0.0");
  ProcResult verify = RunDovrane({"log", "verify", d.Base(), "--log-key", d.LogKey(), "--since", "5"},
                                 {{"XDG_STATE_HOME", (d.Dir() / "monitor").string()}});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, fmt::format("127.0.0.1:{}/log: 7 entries, root {}, every hash rebuilt from the leaves\n"
                                    "(keys.json)  1 entries, newest keys -\n"
                                    "tool  6 entries, newest manifest stable#4\n"
                                    "5 {}6 {}",
                                    d.Port(), Split(cp->body, "\n")[2], want[5], want[6]));

  // Each tampering is refused by get (nothing written) and by log verify.
  TamperProxy proxy(d.Port());
  auto other = signing::GenerateNoteKey("releases");
  ASSERT_TRUE(other);
  auto signer = signing::ParseNoteSigner(ReadFile(d.Ops() / "releases.notekey"));
  ASSERT_TRUE(signer);
  std::vector<std::string> forked = want;
  forked[6] = Leaf("manifest", "tool", "stable#4", "other bytes", "other signature");
  proxy.SetFork(std::make_shared<MemoryLog>(forked, *signer, fmt::format("127.0.0.1:{}/log", d.Port())));
  struct Case {
    TamperProxy::Mode mode;
    std::string checkpoint, refusal;
  };
  std::string text = Split(cp->body, "\n\n")[0] + "\n";
  proxy.SetNewest(static_cast<int64_t>(want.size()) - 1);
  const Case cases[] = {
      {TamperProxy::Mode::kTile, "", "do not hash to the checkpoint's root"},
      {TamperProxy::Mode::kCheckpoint, *other->Sign(text), "no signature by key"},
      {TamperProxy::Mode::kFork, "", "another root than the one seen before (a forked log)"},
      {TamperProxy::Mode::kMissingLeaf, "", "no entry for dovrane-log/v1 manifest tool stable#4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    proxy.Set(c.mode);
    proxy.SetCheckpoint(c.checkpoint);
    fs::path out = user / "tampered";
    Deployment::Env env = {{"DOVRANE_URL", proxy.Url()},
                           {"XDG_STATE_HOME", (d.Dir() / "user-state").string()},
                           {"DOVRANE_SIGNING_ROOT_KEYS", d.RootPub()},
                           {"DOVRANE_TOKEN", ""}};
    ProcResult r = RunDovrane({"get", "tool", "--log-key", d.LogKey(), "-o", out.string()}, env, user.string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.err.starts_with("error: transparency log: ")) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    ProcResult v = RunDovrane({"log", "verify", proxy.Url(), "--log-key", d.LogKey()}, env);
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(v.err.starts_with("error: transparency log: ")) << v.err;
  }

  // An older checkpoint (a cache's stale copy) is a prefix of the tree seen
  // before, so the monitor accepts it, but get finds the newest manifest
  // outside it and refuses.
  proxy.Set(TamperProxy::Mode::kCheckpoint);
  proxy.SetCheckpoint(checkpoint5);
  Deployment::Env env = {{"DOVRANE_URL", proxy.Url()},
                         {"XDG_STATE_HOME", (d.Dir() / "user-state").string()},
                         {"DOVRANE_SIGNING_ROOT_KEYS", d.RootPub()}};
  ProcResult stale = RunDovrane({"get", "tool", "--log-key", d.LogKey(), "-o", (user / "stale").string()}, env,
                                user.string());
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("is not in a tree of 5 entries"), std::string::npos) << stale.err;
  ProcResult older = RunDovrane({"log", "verify", proxy.Url(), "--log-key", d.LogKey()}, env);
  EXPECT_EQ(older.status, 0) << older.err;
  EXPECT_TRUE(older.out.starts_with(fmt::format("127.0.0.1:{}/log: 5 entries", d.Port()))) << older.out;

  if (checker.empty()) GTEST_SKIP() << "the Go reader's checks did not run: " << why;
}

}  // namespace
}  // namespace dovrane::testing
