/*
 * Verifies a service's transparency log from the client side. fetch sends GETs under the service
 * URL with an optional bearer token. Open uses it to get the signed checkpoint, checks it with the
 * verifier key, builds a TileReader whose tile reads come back through FetchTile, and
 * authenticates that reader. It then compares the tree with the checkpoint stored on disk for this
 * origin and key. CheckRecord, Tree, Reader and statePath all dereference reader_, so they need a
 * successful Open first.
 */
#include "cli/log_client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/command.h"
#include "client/http.h"
#include "protocol/request.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/stream.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace tl = signing::tlog;
namespace {

constexpr size_t kLogKeyFileCap = 4096;
constexpr Duration kLogRequestLimit = std::chrono::seconds(60);

Error logError(const Error& e) {
  return e.Rewrite("transparency log: " + e.message()).With(tl::kLogMismatch);
}

// A name for the state file: the origin made safe for a file name, and
// the key's hash, so that another key for the same origin starts afresh.
std::string stateName(std::string_view origin, const signing::NoteVerifier& key) {
  std::string out;
  // Letters, digits, '.' and '-' are kept, and every other byte, '_' included, becomes '_' plus
  // two hex digits, so two origins never map to one name; e.g. origin "a/b" with key hash 0x1f
  // gives "a_2fb+0000001f".
  for (char ch : origin) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '.' || ch == '-';
    out += plain ? std::string(1, ch) : fmt::format("_{:02x}", static_cast<unsigned char>(ch));
  }
  return fmt::format("{}+{:08x}", out, key.hash);
}

Result<std::string> readStateFile(const std::string& path) {
  DOVRANE_ASSIGN(Reader r, OpenFile(path));
  return ReadAll(*r, 1 << 16, path);
}

Status writeStateFile(const std::string& path, std::string_view text) {
  // statePath always has a '/', so this is its parent; making the temp file there keeps the rename
  // on one filesystem, so the old note is replaced whole.
  std::string dir = path.substr(0, path.rfind('/'));
  DOVRANE_TRY(MkdirAll(dir, 0700));
  DOVRANE_ASSIGN(FilePtr f, CreateTemp(dir, ".checkpoint-", 0600));
  Status st = f->Write(text.data(), text.size());
  if (st) st = f->Sync();
  // A close error counts only if nothing failed before it, and any failure removes the temp file.
  if (Status closed = f->Close(); st && !closed) st = closed;
  if (st && ::rename(f->Path().c_str(), path.c_str()) != 0) st = Fail(SysError("rename", f->Path(), errno));
  if (!st) ::unlink(f->Path().c_str());
  return st;
}

}  // namespace

void LogKeyFlag(Command& c) {
  c.StringFlag("log-key", 0, "",
               "the transparency log's verifier key (or a file holding it); default DOVRANE_LOG_KEY");
}

Result<std::optional<signing::NoteVerifier>> LogKeyOf(const Command& c) {
  std::string value = c.GetString("log-key");
  if (value.empty()) {
    const char* env = std::getenv("DOVRANE_LOG_KEY");
    value = env ? env : "";
  }
  if (TrimSpace(value).empty()) return std::nullopt;
  std::string text = value;
  if (FileExists(value)) {
    DOVRANE_ASSIGN(Reader r, OpenFile(value));
    DOVRANE_ASSIGN(text, ReadAll(*r, kLogKeyFileCap, value));
  }
  auto key = signing::ParseNoteVerifier(text);
  if (!key) return Fail(key.error().Wrap("--log-key"));
  return *key;
}

LogClient::LogClient(std::string base, std::string token, signing::NoteVerifier key)
    : base_(std::move(base)), token_(std::move(token)), key_(std::move(key)) {}

Result<std::string> LogClient::fetch(const std::string& path) {
  client::Request r;
  r.url = base_ + path;
  r.timeout = kLogRequestLimit;
  if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
  DOVRANE_ASSIGN(client::Reply reply, client::Fetch(r));
  if (reply.status != 200) return Failf("GET {}: {}", path, server::StatusLine(reply.status));
  return std::move(reply.body);
}

Result<std::string> LogClient::FetchTile(const std::string& path) { return fetch("/log/" + path); }

std::string LogClient::statePath() const {
  std::string dir;
  // Only an absolute XDG_STATE_HOME is used; e.g. with it unset and HOME=/home/u, the file lives
  // under /home/u/.local/state/dovrane/log/.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
    dir = x;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home ? home : ".") + "/.local/state";
  }
  return dir + "/dovrane/log/" + stateName(Tree().origin, key_);
}

Status LogClient::Open() {
  auto note = fetch("/log/checkpoint");
  if (!note) return Fail(logError(note.error()));
  auto cp = tl::OpenCheckpoint(*note, key_);
  if (!cp) return Fail(logError(cp.error().Rewrite("checkpoint: " + cp.error().message())));
  reader_ = std::make_unique<tl::TileReader>(*cp, [this](const std::string& p) { return FetchTile(p); });
  // The tree's edge is authenticated before the seen checkpoint is consulted, so the state file is
  // only rewritten for a checkpoint whose tiles verified.
  if (Status st = reader_->Authenticate(); !st) return Fail(logError(st.error()));
  if (Status st = checkAgainstSeen(*cp, *note); !st) return Fail(logError(st.error()));
  return Ok();
}

Status LogClient::checkAgainstSeen(const tl::Checkpoint& cp, const std::string& note) {
  const std::string path = statePath();
  if (FileExists(path)) {
    DOVRANE_ASSIGN(std::string seenNote, readStateFile(path));
    auto seen = tl::OpenCheckpoint(seenNote, key_);
    if (!seen)
      return Failf("the checkpoint kept in {} does not verify ({}); remove it to trust the log afresh",
                   path, seen.error().message());
    // At the same size the roots must agree, and the file is left as it is.
    if (seen->size == cp.size) {
      if (seen->root != cp.root)
        return Failf("the checkpoint of {} entries has another root than the one seen before (a forked log)",
                     cp.size);
      return Ok();
    }
    // A served tree smaller than the seen one must be its prefix, checked through the seen tree's
    // tiles; the file is not rewritten, so the largest tree stays on record, e.g. seen 12, served
    // 10.
    if (seen->size > cp.size) {
      // An older tree (a cache's copy): it must be a prefix of the one seen.
      tl::TileReader larger(*seen, [this](const std::string& p) { return FetchTile(p); });
      DOVRANE_TRY(larger.Authenticate());
      DOVRANE_TRY(larger.CheckPrefix(cp.size, cp.root));
      return Ok();
    }
    // A larger served tree must contain the seen one as a prefix before it replaces it on disk;
    // when no file exists, the first note seen is simply stored.
    DOVRANE_TRY(reader_->CheckPrefix(seen->size, seen->root));
  }
  return writeStateFile(path, note);
}

Status LogClient::CheckRecord(const tl::Record& record) {
  const std::string text = record.Text();
  const std::string what = std::string(TrimSpace(text));
  auto index = fetch("/log/lookup/" + tl::HashHex(tl::RecordHash(text)));
  if (!index) return Fail(logError(index.error().Rewrite(fmt::format("no entry for {} ({})", what, index.error().message()))));
  auto n = ParseInt64(TrimSpace(*index));
  if (!n) return Fail(logError(Error(fmt::format("lookup of {}: malformed index", what))));
  if (Status st = reader_->CheckLeaf(*n, text); !st) return Fail(logError(st.error()));
  return Ok();
}

}  // namespace dovrane::cli
