// The keys document in force: root keys from the configuration, and the
// signed keys.json kept in the settings table, checked and cached here.
//
// keys.json is stored and served exactly as signed; the cache holds its
// parsed form, whose times keep the zone offsets they were written in, so
// that messages show them as the document's author wrote them.
#include <fmt/format.h>

#include "service/catalogue.h"
#include "service/keys.h"
#include "signing/documents.h"
#include "util/strings.h"

namespace dovrane::service {

struct Context::ParsedKeys {
  signing::KeyList list;
};

namespace {

constexpr const char* kDocumentKey = "keys.json";
constexpr const char* kSignatureKey = "keys.json.minisig";

}  // namespace

Result<std::optional<KeysFile>> ReadKeysDocument(db::Querier& q) {
  std::optional<std::string> document, signature;
  DOVRANE_TRY(q.Query("SELECT key, value FROM settings WHERE key IN (?, ?)",
                      {std::string(kDocumentKey), std::string(kSignatureKey)},
                      [&](const db::Row& r) -> Status {
                        (r.Text(0) == kDocumentKey ? document : signature) = r.Text(1);
                        return Ok();
                      }));
  if (!document || !signature) return std::optional<KeysFile>{};
  return std::optional<KeysFile>{KeysFile{*document, *signature}};
}

Status Context::InitKeys() {
  for (const auto& text : cfg_.signing.root_keys) {
    DOVRANE_ASSIGN(auto key, signing::ParsePublicKey(text));
    rootKeys_.push_back(key);
  }
  return Ok();
}

// Verifying the document costs a signature check and a parse; most admin
// commands never look at it, so it waits for the first caller that does.
void Context::EnsureKeys() {
  if (keysKnown_.load(std::memory_order_acquire)) return;
  MutexLock lock(keysLoadMu_);
  if (keysKnown_.load(std::memory_order_acquire)) return;
  if (Status st = LoadKeys(*db_); !st)
    log_->Warn("keys.json not in force; promotions are refused until a new one is put",
               {{"err", st.error().message()}});
  // Tried once, like at start-up: a document that does not check out is
  // reported once, and the next reload (a publication, a put) retries.
  keysKnown_.store(true, std::memory_order_release);
}

Result<Context::KeysPtr> Context::CheckKeys(std::string_view document,
                                            std::string_view signature) {
  if (rootKeys_.empty()) return Fail(Invalid("no signing.root_keys configured"));
  if (auto v = signing::Verify(rootKeys_, document, signature); !v)
    return Fail(Invalid("keys.json: {}", v.error().message()));
  auto list = signing::ParseKeyList(document, Now());
  if (!list) return Fail(Invalid("{}", list.error().message()));
  auto parsed = std::make_shared<ParsedKeys>();
  parsed->list = std::move(*list);
  return KeysPtr(std::move(parsed));
}

Status Context::LoadKeys(db::Querier& q) {
  DOVRANE_ASSIGN(auto rows, ReadKeysDocument(q));
  if (!rows) return Ok();
  DOVRANE_ASSIGN(KeysPtr parsed, CheckKeys(rows->document, rows->signature));
  SetKeys(std::move(parsed));
  return Ok();
}

Context::KeysPtr Context::CachedKeys() {
  ReaderLock lock(keysMu_);
  return keys_;
}

void Context::SetKeys(KeysPtr parsed) {
  WriterLock lock(keysMu_);
  keys_ = std::move(parsed);
  keysKnown_.store(true, std::memory_order_release);
}

Status Context::ReloadKeys() {
  MutexLock lock(keysLoadMu_);
  Status st = LoadKeys(*db_);
  keysKnown_.store(true, std::memory_order_release);
  return st;
}

Result<std::vector<signing::PublicKey>> Context::AppKeys(db::Querier& q, std::string_view app) {
  DOVRANE_TRY(LoadKeys(q));
  KeysPtr keys = CachedKeys();
  if (!keys) return Fail(Invalid("no keys.json in force"));
  if (!(Now() < keys->list.Expires))
    return Fail(
        Invalid("keys.json expired at {}", FormatLongForm(keys->list.Expires, keys->list.ExpiresOffset)));
  auto found = signing::KeysFor(keys->list, app);
  if (found.empty()) return Fail(Invalid("keys.json lists no key for {}", app));
  return found;
}

std::vector<signing::PublicKey> Context::KeysFor(std::string_view app) {
  EnsureKeys();
  KeysPtr keys = CachedKeys();
  if (!keys) return {};
  return signing::KeysFor(keys->list, app);
}

Status KeyService::Put(const Actor& actor, std::string_view document,
                        std::string_view signature) {
  if (!actor.admin()) return Fail(kForbidden);
  DOVRANE_ASSIGN(Context::KeysPtr parsed, ctx_.CheckKeys(document, signature));
  const signing::KeyList& list = parsed->list;

  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    std::optional<std::string> stored;
    DOVRANE_TRY(tx.QueryRow("SELECT value FROM settings WHERE key = ?", {std::string(kDocumentKey)},
                            [&](const db::Row& r) -> Status {
                              stored = r.Text(0);
                              return Ok();
                            }));
    // A stored value that does not read as a document cannot be compared
    // with, so it does not stand in the way of a valid replacement.
    if (stored) {
      if (auto old = signing::KeyListIssued(*stored); old && !(list.Issued > old->first))
        return Fail(KindError(kConflict,
                              "keys.json issued {} is not newer than the one in force ({})",
                              FormatRFC3339In(list.Issued, list.IssuedOffset),
                              FormatRFC3339In(old->first, old->second)));
    }
    const char* upsert =
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
    DOVRANE_TRY(tx.Exec(upsert, {std::string(kDocumentKey), db::Blob{std::string(document)}}));
    DOVRANE_TRY(tx.Exec(upsert, {std::string(kSignatureKey), db::Blob{std::string(signature)}}));
    DOVRANE_TRY(ctx_.AppendLeaf(tx, signing::tlog::MakeRecord("keys", "-", "-", document, signature)));
    return ctx_.Event(tx, actor, "keys-put", "", "",
                 fmt::format("{} keys, expires {}", list.Keys.size(),
                             FormatDateIn(list.Expires, list.ExpiresOffset)));
  }));
  ctx_.SetKeys(std::move(parsed));
  return Ok();
}

Result<KeysFile> KeyService::Document() {
  if (auto cat = ctx_.Snapshot()) {
    if (!cat->keys) return Fail(kNotFound);
    return *cat->keys;
  }
  DOVRANE_ASSIGN(auto rows, ReadKeysDocument(ctx_.DB()));
  if (!rows) return Fail(kNotFound);
  return std::move(*rows);
}

std::string KeyService::KeyName(std::string_view id) {
  ctx_.EnsureKeys();
  Context::KeysPtr keys = ctx_.CachedKeys();
  if (!keys) return "";
  for (const auto& k : keys->list.Keys)
    if (k.ID == id) return k.Name;
  return "";
}

}  // namespace dovrane::service
