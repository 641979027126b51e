/*
 * A fixture for fault tests that runs the server binary as a child process with its stderr
 * appended to serve.log, builds signed publish forms and promotions, and drives it over HTTP or
 * through ci commands. Catalogue's constructor first sets up keys, a root-signed key list, app
 * demo and a publish token through the CLI, and only then does Start launch a server from
 * ServerEnv and wait for its "listening" log line. Kill and Start can be repeated, and the log
 * offset keeps each run's output apart. Problems then opens the database itself and cross-checks
 * rows, stored objects, signatures, events and the transparency log.
 */
#include "faults/fault_fixture.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "signing/documents.h"
#include "signing/tlog.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::testing::faults {
namespace {

using Json = nlohmann::json;
// Separates every part in PublishForm and is named in PublishContentType; it must not occur inside
// any field or file content.
constexpr const char* kBoundary = "f4ult-b0undary";

}  // namespace

// The last line after trimming surrounding whitespace; used to take the key text from root.pub.
std::string LastLine(const std::string& text) {
  auto lines = Split(std::string(TrimSpace(text)), "\n");
  return lines.empty() ? "" : lines.back();
}

// Draws one 64-bit value per 8 bytes; the last draw copies only what is left, e.g. n = 13 copies 8
// bytes and then 5. The same seed gives the same bytes.
std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = rng();
    std::memcpy(s.data() + i, &w, std::min<size_t>(8, n - i));
  }
  return s;
}

// Argument and environment arrays are built before fork, so the child only redirects descriptors,
// changes directory and execs. The launcher's words come before the binary and "serve".
Server::Server(const std::map<std::string, std::string>& env, const std::string& cwd,
               const std::vector<std::string>& launcher) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = launcher;
  args.push_back(DovraneBinary());
  args.push_back("serve");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  logPath_ = cwd + "/serve.log";
  // Append mode keeps earlier runs' output, and logStart_ records where this run's output will
  // begin.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  logStart_ = static_cast<size_t>(::lseek(logFd, 0, SEEK_END));
  pid_ = ::fork();
  // In the child, stderr goes to the log and stdin and stdout to /dev/null. Descriptors 3 to 1023
  // are closed so the server holds none of the test's files or sockets, and a failed chdir or exec
  // exits with 127, which WaitListening sees as an early exit.
  if (pid_ == 0) {
    ::dup2(logFd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

Server::~Server() { Kill(); }

void Server::Kill() {
  // The exchange makes kill and wait happen once, including when WaitListening has already reaped
  // a child that died.
  if (pid_ <= 0 || reaped_.exchange(true)) return;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
}

std::string Server::Log() const { return ReadFile(logPath_); }

// Polls every 10 ms for the listening line. It returns false on timeout or as soon as the child
// has exited, marking it reaped so Kill does not wait on it again.
bool Server::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The log is appended to across restarts: only this run's part counts.
    if (Log().find("\"msg\":\"listening\"", logStart_) != std::string::npos) return true;
    int st;
    if (!reaped_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Four text fields, with meta as a JSON array of name, platform and format in file order, followed
// by one "file" part per upload and the closing boundary ending in "--".
std::string PublishForm(const std::string& version, const std::vector<Upload>& files,
                        const std::string& sums, const std::string& signature) {
  Json meta = Json::array();
  for (const auto& f : files) meta.push_back({{"name", f.name}, {"platform", f.platform}, {"format", f.format}});
  std::string body;
  auto field = [&](const std::string& name, const std::string& value) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("version", version);
  field("meta", meta.dump());
  field("sums", sums);
  field("sums_signature", signature);
  for (const auto& f : files)
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            f.name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

std::string PublishContentType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// The sums list each file's name with the SHA-256 of its content and is signed with the given key
// at the current time.
std::string SignedPublicationForm(const signing::SecretKey& key, const std::string& version,
                                  const std::vector<Upload>& files) {
  std::vector<signing::SumsEntry> entries;
  for (const auto& f : files) entries.push_back({f.name, signing::SHA256Hex(f.content)});
  std::string sums = signing::Sums(entries);
  return PublishForm(version, files, sums, signing::Sign(key, sums, SystemNow()));
}

// Signs the decoded manifest bytes from a draft answer and sends them back re-encoded. Non-JSON, a
// non-string manifest or undecodable base64 give "", which callers treat as failure.
std::string SignedPromotion(const signing::SecretKey& key, const std::string& draftAnswer) {
  Json answer = Json::parse(draftAnswer, nullptr, false);
  if (!answer.is_object() || !answer["manifest"].is_string()) return "";
  auto manifest = Base64Decode(answer["manifest"].get<std::string>());
  if (!manifest) return "";
  return Json{{"manifest", Base64Encode(*manifest)}, {"signature", signing::Sign(key, *manifest, SystemNow())}}
      .dump();
}

Catalogue::Catalogue(std::map<std::string, std::string> serverEnv, std::vector<std::string> launcher)
    : extraEnv_(std::move(serverEnv)), launcher_(std::move(launcher)) {
  std::filesystem::create_directories(SpoolDir());
  // Ed25519 root and app keys: the chain of trust as an operator builds it,
  // without the seconds an SLH-DSA key takes in a sanitized build.
  cli_.Ok({"key", "generate", "--no-password", "--ed25519", "root"});
  cli_.Ok({"key", "generate", "--no-password", "--ed25519", "app"});
  // The last line of root.pub is taken as the root public key text.
  rootPub_ = LastLine(ReadFile(cli_.Dir() / "root.pub"));
  cli_.Ok({"key", "keyring", "keys.json", "--key", "release:app.pub:demo"});
  cli_.Ok({"key", "sign", "root.key", "keys.json"});
  // The log key is passed only when the test supplied one, so this put is logged exactly when the
  // server's log is on, as logProblems counts it.
  cli_.Ok({"keys-put", "keys.json"}, {{"DOVRANE_SIGNING_ROOT_KEYS", rootPub_}, {"DOVRANE_SIGNING_LOG_KEY", logKey()}});
  cli_.Ok({"app", "save", "demo"});
  // The command prints the token; surrounding whitespace is trimmed off.
  token_ = std::string(TrimSpace(cli_.Ok({"token", "create", "ci", "--role", "publish", "--app", "demo"})));
  appKeyText_ = ReadFile(cli_.Dir() / "app.key");
  auto key = signing::ParseSecretKey(appKeyText_);
  EXPECT_TRUE(key) << key.error().message();
  if (key) appKey_ = *key;
  // The port is chosen once, so url_ and the server address stay the same across restarts by
  // Start.
  port_ = FreePort();
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

// Entries from extraEnv_ are applied last and override these defaults. TMPDIR points the server's
// temporary files at the spool directory that SpoolLeft lists.
std::map<std::string, std::string> Catalogue::ServerEnv() const {
  std::map<std::string, std::string> env = {
      {"DOVRANE_SERVER_HOST", "127.0.0.1"},
      {"DOVRANE_SERVER_PORT", std::to_string(port_)},
      {"DOVRANE_SERVER_PUBLIC_URL", url_},
      {"DOVRANE_DATABASE_PATH", cli_.DBPath()},
      {"DOVRANE_STORAGE_LOCAL_PATH", StoreDir()},
      {"DOVRANE_SIGNING_ROOT_KEYS", rootPub_},
      {"DOVRANE_CI_ISSUERS", " "},
      {"DOVRANE_LOG_FORMAT", "json"},
      {"DOVRANE_LOG_LEVEL", ""},
      {"TMPDIR", SpoolDir()},
  };
  for (auto& [k, v] : extraEnv_) env[k] = v;
  return env;
}

bool Catalogue::Start() {
  // The old server is destroyed, and so killed and reaped, before a new one binds the same port.
  server_.reset();
  server_ = std::make_unique<Server>(ServerEnv(), cli_.Dir().path().string(), launcher_);
  bool ok = server_->WaitListening();
  EXPECT_TRUE(ok) << server_->Log();
  return ok;
}

void Catalogue::Kill() {
  if (server_) server_->Kill();
}

std::string Catalogue::SignedPublication(const std::string& version, const std::vector<Upload>& files) const {
  return SignedPublicationForm(appKey_, version, files);
}

std::optional<RawResponse> Catalogue::Publish(const std::string& form) const {
  return HttpCall(port_, "POST", "/api/v1/apps/demo/versions",
                  {{"Authorization", "Bearer " + token_}, {"Content-Type", PublishContentType()}},
                  form);
}

// Drafts the version on stable and returns the signed promotion body. A rollout below 100 is sent
// and 100 or more is left out. On failure it returns "" and sets the failure text to the status
// and body, or to "no answer".
std::string Catalogue::SignedDraft(const std::string& version, std::string* failure,
                                   int64_t rollout) const {
  Json asked{{"version", version}};
  if (rollout < 100) asked["rollout"] = rollout;
  auto r = HttpCall(port_, "POST", "/api/v1/apps/demo/channels/stable/draft",
                    {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                    asked.dump());
  if (!r || r->status != 200) {
    if (failure) *failure = r ? std::to_string(r->status) + " " + r->body : "no answer";
    return "";
  }
  return SignedPromotion(appKey_, r->body);
}

std::optional<RawResponse> Catalogue::Promote(const std::string& body) const {
  return HttpCall(port_, "PUT", "/api/v1/apps/demo/channels/stable",
                  {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}}, body);
}

// The environment of a CI job: server URL, publish token and the app's secret key text, with the
// password, id token, tag and commit left empty.
std::map<std::string, std::string> Catalogue::jobEnv() const {
  return {{"DOVRANE_URL", url_},          {"DOVRANE_TOKEN", token_},
          {"DOVRANE_ID_TOKEN", ""},       {"DOVRANE_SIGNING_KEY", appKeyText_},
          {"DOVRANE_SIGNING_KEY_PASSWORD", ""}, {"CI_COMMIT_TAG", ""},
          {"CI_COMMIT_SHA", ""}};
}

// Platforms cycle every four files, so a fifth file gets linux-amd64 again; every file is given
// format bin.
ProcResult Catalogue::CIPublish(const std::string& version, const std::vector<std::string>& files) const {
  std::vector<std::string> args = {"ci", "publish", "--app", "demo", "--version", version};
  const char* platforms[] = {"linux-amd64", "linux-arm64", "linux-riscv64", "darwin-arm64"};
  for (size_t i = 0; i < files.size(); ++i) {
    args.push_back("--file");
    args.push_back(files[i] + ":" + platforms[i % 4] + ":bin");
  }
  return RunDovrane(args, jobEnv(), cli_.Dir().path().string());
}

ProcResult Catalogue::CIPromote(const std::string& version) const {
  return RunDovrane({"ci", "promote", "--app", "demo", "--version", version}, jobEnv(),
                    cli_.Dir().path().string());
}

// Names of the entries left in the spool directory, which is the server's TMPDIR.
std::vector<std::string> Catalogue::SpoolLeft() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(SpoolDir())) out.push_back(e.path().filename());
  return out;
}

namespace {

// A read-write connection, as a restarted server or an admin command opens
// the file: a write-ahead log left by the killed process is recovered.
class Sql {
 public:
  // The 10-second busy timeout lets these reads wait out the server's writes instead of failing as
  // busy.
  explicit Sql(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Sql() { sqlite3_close(db_); }
  // Each row as texts.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// The first column of the first row as an integer, or -1 when the query gives no rows.
int64_t Catalogue::Count(const std::string& sql) const {
  Sql db(cli_.DBPath());
  auto rows = db.Rows(sql);
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// Each version must have filesPerVersion file rows, and every blob's size on disk must equal its
// recorded size.
std::vector<std::string> Catalogue::Problems(size_t filesPerVersion) const {
  std::vector<std::string> p;
  Sql db(cli_.DBPath());
  auto integrity = db.Rows("PRAGMA integrity_check");
  if (integrity.size() != 1 || integrity[0][0] != "ok") p.push_back("integrity_check: " + integrity[0][0]);
  auto fk = db.Rows("PRAGMA foreign_key_check");
  if (!fk.empty()) p.push_back("foreign_key_check: " + Join(fk[0], " "));
  namespace fs = std::filesystem;
  auto object = [&](const std::string& key) { return fs::path(StoreDir()) / key; };

  for (auto& v : db.Rows("SELECT id, app, version, signed_by FROM versions")) {
    auto files = db.Rows("SELECT object_key, size FROM files WHERE version_id = " + v[0]);
    if (files.size() != filesPerVersion)
      p.push_back(v[2] + ": " + std::to_string(files.size()) + " file rows");
    for (auto& f : files) {
      std::error_code ec;
      auto size = fs::file_size(object(f[0]), ec);
      if (ec) p.push_back(v[2] + ": blob " + f[0] + " missing");
      else if (std::to_string(size) != f[1]) p.push_back(v[2] + ": blob " + f[0] + " has " + std::to_string(size) + " bytes");
    }
    // A signature object is required only for versions with a signer recorded.
    if (!v[3].empty() && !fs::exists(object(v[1] + "/versions/" + v[2] + "/SHA256SUMS.minisig")))
      p.push_back(v[2] + ": signature object missing");
  }
  // Publish events and versions are checked in both directions, each needing the other.
  for (auto& r : db.Rows("SELECT version FROM events WHERE action = 'publish' AND version NOT IN "
                         "(SELECT version FROM versions)"))
    p.push_back("publish event of " + r[0] + " without its version");
  for (auto& r : db.Rows("SELECT version FROM versions WHERE version NOT IN "
                         "(SELECT version FROM events WHERE action = 'publish')"))
    p.push_back("version " + r[0] + " without its publish event");

  auto appPub = signing::ParsePublicKey(ReadFile(cli_.Dir() / "app.pub"));
  // Each channel's manifest and signature objects must exist, match the row's serial, version and
  // rollout, and verify with app.pub. The number of move events must equal the serial, e.g. serial
  // 3 needs exactly three.
  for (auto& c : db.Rows("SELECT c.app, c.name, c.serial, c.manifest_key, v.version, c.rollout, "
                         "coalesce(f.version, '') FROM channels c "
                         "LEFT JOIN versions v ON v.id = c.version_id "
                         "LEFT JOIN versions f ON f.id = c.rollout_from_id")) {
    std::string where = c[0] + "/" + c[1] + " serial " + c[2];
    std::string json = ReadFile(object(c[3])), sig = ReadFile(object(c[3] + ".minisig"));
    if (!fs::exists(object(c[3])) || !fs::exists(object(c[3] + ".minisig"))) {
      p.push_back(where + ": manifest object " + c[3] + " or its signature missing");
      continue;
    }
    auto m = signing::ParseManifest(json);
    if (!m || std::to_string(m->Serial) != c[2] || m->Version != c[4])
      p.push_back(where + ": " + c[3] + " is not the manifest of " + c[4]);
    // A staged rollout is in the row exactly as the signed manifest says.
    if (m && (std::to_string(m->Rollout) != c[5] || (m->Rollout > 0 && m->From.Version != c[6])))
      p.push_back(where + ": the row's rollout " + c[5] + " from " + "'" + c[6] + "'" + " is not the manifest's");
    if (!appPub || !signing::Verify({*appPub}, json, sig)) p.push_back(where + ": manifest signature does not verify");
    auto moves = db.Rows("SELECT count(*) FROM events WHERE app = '" + c[0] + "' AND action IN "
                         "('promote', 'rollback', 'resign', 'rollout') AND detail LIKE '" + c[1] + " serial %'");
    if (moves[0][0] != c[2]) p.push_back(where + ": " + moves[0][0] + " move events");
  }
  logProblems([&](const std::string& sql) { return db.Rows(sql); }, p);
  return p;
}

// Only a test-supplied key turns the log on; an absent key is returned as "", meaning off.
std::string Catalogue::logKey() const {
  auto it = extraEnv_.find("DOVRANE_SIGNING_LOG_KEY");
  return it == extraEnv_.end() ? "" : it->second;
}

// One leaf per accepted signature (each version's SHA256SUMS, each serial
// of each channel, each keys.json put) when the log is on, none when it is
// off; and every stored hash what the leaves give.
void Catalogue::logProblems(const RowsFn& rows, std::vector<std::string>& p) const {
  namespace tl = signing::tlog;
  // One signature is accepted per version, per channel serial and per keys-put, e.g. 2 versions,
  // stable at serial 3 and 1 put give 6 expected leaves.
  int64_t accepted = std::stoll(rows("SELECT (SELECT count(*) FROM versions) + "
                                        "(SELECT coalesce(sum(serial), 0) FROM channels) + "
                                        "(SELECT count(*) FROM events WHERE action = 'keys-put')")[0][0]);
  auto leaves = rows("SELECT idx, record, record_hash FROM log_leaves ORDER BY idx");
  int64_t want = logKey().empty() ? 0 : accepted;
  if (static_cast<int64_t>(leaves.size()) != want)
    p.push_back(fmt::format("transparency log: {} leaves for {} accepted signatures", leaves.size(), want));
  std::vector<std::string> records;
  // Leaf indexes must run 0, 1, 2… without gaps, and each record must hash to its stored record
  // hash.
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (leaves[i][0] != std::to_string(i)) p.push_back("transparency log: leaf " + std::to_string(i) + " missing");
    if (tl::HashHex(tl::RecordHash(leaves[i][1])) != leaves[i][2])
      p.push_back("transparency log: leaf " + leaves[i][0] + " has another hash");
    records.push_back(leaves[i][1]);
  }
  // Hashes are rebuilt from the leaf records in order and compared with the stored ones by count,
  // then index by index.
  std::vector<tl::Hash> rebuilt = tl::StoredHashesOf(records);
  auto stored = rows("SELECT idx, hash FROM log_hashes ORDER BY idx");
  if (stored.size() != rebuilt.size())
    p.push_back(fmt::format("transparency log: {} stored hashes, the leaves give {}", stored.size(), rebuilt.size()));
  for (size_t i = 0; i < std::min(stored.size(), rebuilt.size()); ++i)
    if (stored[i][0] != std::to_string(i) || stored[i][1] != tl::HashHex(rebuilt[i]))
      p.push_back("transparency log: stored hash " + std::to_string(i) + " is not what the leaves give");
}

}  // namespace dovrane::testing::faults
