// The keys document in force: root keys from the configuration, and the
// signed keys.json kept in the settings table, checked and cached here.
//
// keys.json is stored and served exactly as signed; the cache holds its
// parsed form together with the zone offsets its times were written in, so
// that messages show the times as the document's author wrote them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "service/service.h"
#include "signing/documents.h"
#include "util/strings.h"

namespace dovrane::service {

struct Service::ParsedKeys {
  signing::KeyList list;
  std::optional<int> issuedOffset;   // seconds east of UTC; nullopt: "Z"
  std::optional<int> expiresOffset;  // likewise
};

namespace {

constexpr const char* kDocumentKey = "keys.json";
constexpr const char* kSignatureKey = "keys.json.minisig";

// A time member of a JSON document, with the offset it was written in.
// Members match by exact name, else without regard to case; an absent (or
// null) member is the zero time.
struct WrittenTime {
  Time t{};
  std::optional<int> offset;
};

Result<WrittenTime> writtenTime(std::string_view document, std::string_view name) {
  nlohmann::json doc = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
  if (doc.is_discarded()) return Failf("keys.json is not JSON");
  if (!doc.is_object()) return Failf("keys.json is not a JSON object");
  auto it = doc.find(name);
  if (it == doc.end())
    for (auto i = doc.begin(); i != doc.end(); ++i)
      if (EqualFold(i.key(), name)) it = i;
  if (it == doc.end() || it->is_null()) return WrittenTime{};
  if (!it->is_string()) return Failf("keys.json {} is not a time", name);
  DOVRANE_ASSIGN(auto parsed, ParseRFC3339WithOffset(it->get<std::string>()));
  return WrittenTime{parsed.first, parsed.second};
}

// "+hh:mm" (colon true) or "+hhmm".
std::string offsetText(int off, bool colon) {
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}{}{:02}", off < 0 ? '-' : '+', a / 3600, colon ? ":" : "", a / 60 % 60);
}

// "2006-01-02T15:04:05Z07:00" in the zone the time was written in.
std::string rfc3339In(Time t, std::optional<int> off) {
  if (!off || *off == 0) return FormatRFC3339(t);
  std::string local = FormatRFC3339(t + std::chrono::seconds(*off));
  local.pop_back();  // "Z"
  return local + offsetText(*off, true);
}

// "2006-01-02" in the zone the time was written in.
std::string dateIn(Time t, std::optional<int> off) {
  return FormatDate(off ? t + std::chrono::seconds(*off) : t);
}

// The default long form, "2006-01-02 15:04:05.999999999 -0700 MST": a time
// written with "Z" is in UTC; one written with a numeric offset has no zone
// name, so the offset stands in its place as well.
std::string longFormIn(Time t, std::optional<int> off) {
  CivilTime c = ToCivil(off ? t + std::chrono::seconds(*off) : t);
  std::string frac;
  if (c.nanos != 0) {
    frac = fmt::format(".{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  std::string numeric = off ? offsetText(*off, false) : "+0000";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac, numeric, off ? numeric : "UTC");
}

// Both stored rows, or nothing when either is missing.
template <typename Handle>
Result<std::optional<Service::KeysFile>> readKeyRows(Handle& h) {
  std::optional<std::string> document, signature;
  DOVRANE_TRY(h.Query("SELECT key, value FROM settings WHERE key IN (?, ?)",
                      {std::string(kDocumentKey), std::string(kSignatureKey)},
                      [&](const db::Row& r) -> Status {
                        (r.Text(0) == kDocumentKey ? document : signature) = r.Text(1);
                        return Ok();
                      }));
  if (!document || !signature) return std::optional<Service::KeysFile>{};
  return std::optional<Service::KeysFile>{Service::KeysFile{*document, *signature}};
}

}  // namespace

Status Service::initKeys() {
  for (const auto& text : cfg_.signing.root_keys) {
    DOVRANE_ASSIGN(auto key, signing::ParsePublicKey(text));
    rootKeys_.push_back(key);
  }
  if (Status st = loadKeys(*db_); !st)
    log_->Warn("keys.json not in force; promotions are refused until a new one is put",
               {{"err", st.error().message()}});
  return Ok();
}

Result<Service::KeysPtr> Service::checkKeys(std::string_view document,
                                            std::string_view signature) {
  if (rootKeys_.empty()) return Fail(Invalid("no signing.root_keys configured"));
  if (auto v = signing::Verify(rootKeys_, document, signature); !v)
    return Fail(Invalid("keys.json: {}", v.error().message()));
  auto list = signing::ParseKeyList(document, Now());
  if (!list) return Fail(Invalid("{}", list.error().message()));
  auto parsed = std::make_shared<ParsedKeys>();
  parsed->list = std::move(*list);
  // The document has just decoded, so its times read again.
  if (auto w = writtenTime(document, "issued")) parsed->issuedOffset = w->offset;
  if (auto w = writtenTime(document, "expires")) parsed->expiresOffset = w->offset;
  return KeysPtr(std::move(parsed));
}

template <typename Handle>
Status Service::loadKeysFrom(Handle& h) {
  DOVRANE_ASSIGN(auto rows, readKeyRows(h));
  if (!rows) return Ok();
  DOVRANE_ASSIGN(KeysPtr parsed, checkKeys(rows->document, rows->signature));
  std::unique_lock lock(keysMu_);
  keys_ = std::move(parsed);
  return Ok();
}

Status Service::loadKeys(db::Conn& tx) { return loadKeysFrom(tx); }
Status Service::loadKeys(db::DB& db) { return loadKeysFrom(db); }

Service::KeysPtr Service::cachedKeys() {
  std::shared_lock lock(keysMu_);
  return keys_;
}

Status Service::PutKeys(const Actor& actor, std::string_view document,
                        std::string_view signature) {
  if (!actor.admin()) return Fail(kForbidden);
  DOVRANE_ASSIGN(KeysPtr parsed, checkKeys(document, signature));
  const signing::KeyList& list = parsed->list;

  DOVRANE_TRY(db_->Tx([&](db::Conn& tx) -> Status {
    std::optional<std::string> stored;
    DOVRANE_TRY(tx.QueryRow("SELECT value FROM settings WHERE key = ?", {std::string(kDocumentKey)},
                            [&](const db::Row& r) -> Status {
                              stored = r.Text(0);
                              return Ok();
                            }));
    // A stored value that does not read as a document cannot be compared
    // with, so it does not stand in the way of a valid replacement.
    if (stored) {
      if (auto old = writtenTime(*stored, "issued"); old && !(list.Issued > old->t))
        return Fail(KindError(kConflict,
                              "keys.json issued {} is not newer than the one in force ({})",
                              rfc3339In(list.Issued, parsed->issuedOffset),
                              rfc3339In(old->t, old->offset)));
    }
    const char* upsert =
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
    DOVRANE_TRY(tx.Exec(upsert, {std::string(kDocumentKey), db::Blob{std::string(document)}}));
    DOVRANE_TRY(tx.Exec(upsert, {std::string(kSignatureKey), db::Blob{std::string(signature)}}));
    return event(tx, actor, "keys-put", "", "",
                 fmt::format("{} keys, expires {}", list.Keys.size(),
                             dateIn(list.Expires, parsed->expiresOffset)));
  }));
  std::unique_lock lock(keysMu_);
  keys_ = std::move(parsed);
  return Ok();
}

Result<Service::KeysFile> Service::KeysDocument() {
  DOVRANE_ASSIGN(auto rows, readKeyRows(*db_));
  if (!rows) return Fail(kNotFound);
  return std::move(*rows);
}

std::string Service::KeyName(std::string_view id) {
  KeysPtr keys = cachedKeys();
  if (!keys) return "";
  for (const auto& k : keys->list.Keys)
    if (k.ID == id) return k.Name;
  return "";
}

template <typename Handle>
Result<std::vector<signing::PublicKey>> Service::appKeysFrom(Handle& h, std::string_view app) {
  DOVRANE_TRY(loadKeysFrom(h));
  KeysPtr keys = cachedKeys();
  if (!keys) return Fail(Invalid("no keys.json in force"));
  if (!(Now() < keys->list.Expires))
    return Fail(
        Invalid("keys.json expired at {}", longFormIn(keys->list.Expires, keys->expiresOffset)));
  auto found = signing::KeysFor(keys->list, app);
  if (found.empty()) return Fail(Invalid("keys.json lists no key for {}", app));
  return found;
}

Result<std::vector<signing::PublicKey>> Service::appKeys(db::Conn& tx, std::string_view app) {
  return appKeysFrom(tx, app);
}

Result<std::vector<signing::PublicKey>> Service::appKeys(db::DB& db, std::string_view app) {
  return appKeysFrom(db, app);
}

std::vector<signing::PublicKey> Service::keysFor(std::string_view app) {
  KeysPtr keys = cachedKeys();
  if (!keys) return {};
  return signing::KeysFor(keys->list, app);
}

}  // namespace dovrane::service
