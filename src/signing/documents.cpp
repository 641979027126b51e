/*
 * Reads, writes and checks the signed documents: SHA256SUMS text, channel manifests and keys.json.
 * Small readers in the unnamed namespace each take one member from a parsed JSON object. They
 * leave the target untouched when the member is absent and fail with the decoder's mismatch
 * message when its type is wrong. ParseManifest, ParseKeyList and KeyListIssued are built from
 * them on top of parseObject, while the writers go through JsonWriter in a fixed member order.
 * ParseKeyList also checks expiry against the caller's `now` and ties each key id to its public
 * key through ParsePublicKey.
 */
#include "signing/documents.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/quote.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/strings.h"

namespace dovrane::signing {

namespace {

using Json = nlohmann::json;

using jsonfields::ForEachObject;
using jsonfields::Member;
using jsonfields::Mismatch;
using jsonfields::TypeName;
constexpr auto readString = jsonfields::ReadString;
constexpr auto readInt = jsonfields::ReadInt;

// An absent member leaves out as it was, while a present array replaces its contents; any element
// that is not a string fails with that element's type in the message.
Status readStrings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(Mismatch(*v, name, "[]string"));
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return Fail(Mismatch(e, name, "string"));
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// A time member with the offset it was written with (nullopt for "Z").
struct WrittenTime {
  Time t{};
  std::optional<int> offset;
  bool present = false;
};

// The offset is kept next to the instant so messages can show the time as written; a malformed
// time fails with the parser's error and leaves out unchanged.
Status readTime(const Json& obj, std::string_view name, WrittenTime& out) {
  const Json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(Mismatch(*v, name, "time.Time"));
  const std::string& text = v->get_ref<const std::string&>();
  DOVRANE_ASSIGN(auto parsed, ParseRFC3339WithOffset(text));
  out = {parsed.first, parsed.second, true};
  return Ok();
}

// Every document must be a JSON object; an array or a scalar fails with a message naming its JSON
// type.
Result<Json> parseObject(std::string_view data) {
  DOVRANE_ASSIGN(Json doc, ParseJson(data));
  if (!doc.is_object()) return Fail(Error(fmt::format("json: cannot unmarshal {} into a document object", TypeName(doc))));
  return doc;
}

}  // namespace

std::string Sums(std::vector<SumsEntry> entries) {
  // std::string compares by unsigned byte, so "B" sorts before "a"; entries with equal names are
  // both kept.
  std::sort(entries.begin(), entries.end(), [](const SumsEntry& a, const SumsEntry& b) { return a.Name < b.Name; });
  std::string out;
  // Lower-casing makes upper- and lower-case digests give the same text, e.g. name "app.apk" with
  // digest "AB12" becomes "ab12  app.apk\n" with two spaces.
  for (const SumsEntry& e : entries) out += fmt::format("{}  {}\n", ToLower(e.SHA256), e.Name);
  return out;
}

bool InsideRollout(std::string_view app, std::string_view channel, std::string_view version,
                   std::string_view device, int64_t percent) {
  const std::string text = fmt::format("{}/{}/{}/{}", app, channel, version, device);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  const uint32_t head = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                        (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  // Example: a head of 261 gives 61, which is inside for percent 62 and above; percent 0 admits no
  // device and percent 100 admits every one, since the remainder is at most 99.
  return static_cast<int64_t>(head % 100) < percent;
}

bool ValidDevice(std::string_view device) {
  if (device.empty() || device.size() > 128) return false;
  // Bytes at or above 0x80 fail here whether char is signed (negative, so below 0x20) or unsigned
  // (above 0x7E).
  for (char c : device)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string Manifest::Canonical() const {
  JsonWriter w(2);
  w.BeginObject();
  w.Member("app", App).Member("channel", Channel).Member("serial", Serial);
  w.Member("issued", FormatRFC3339Nano(Issued));
  if (Expires) w.Member("expires", FormatRFC3339Nano(*Expires));
  w.Member("version", Version);
  // Zero is omitted rather than written, so an absent version_code and 0 give the same bytes.
  if (VersionCode != 0) w.Member("version_code", VersionCode);
  w.Member("sums_sha256", SumsSHA256);
  w.Key("yanked").BeginArray();
  for (const std::string& v : Yanked) w.String(v);
  w.EndArray();
  w.Key("provenance").BeginObject();
  if (!Provenance.Commit.empty()) w.Member("commit", Provenance.Commit);
  if (!Provenance.Pipeline.empty()) w.Member("pipeline", Provenance.Pipeline);
  if (!Provenance.Tag.empty()) w.Member("tag", Provenance.Tag);
  w.EndObject();
  // rollout_from is written only with a nonzero Rollout, so From is ignored otherwise even when it
  // holds values.
  if (Rollout != 0) {
    w.Member("rollout", Rollout);
    w.Key("rollout_from").BeginObject();
    w.Member("version", From.Version);
    if (From.VersionCode != 0) w.Member("version_code", From.VersionCode);
    w.Member("sums_sha256", From.SumsSHA256);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<Manifest> ParseManifest(std::string_view data) {
  DOVRANE_ASSIGN(Json doc, parseObject(data));
  Manifest m;
  WrittenTime issued, expires;
  DOVRANE_TRY(readString(doc, "app", m.App));
  DOVRANE_TRY(readString(doc, "channel", m.Channel));
  DOVRANE_TRY(readInt(doc, "serial", m.Serial));
  DOVRANE_TRY(readTime(doc, "issued", issued));
  DOVRANE_TRY(readTime(doc, "expires", expires));
  DOVRANE_TRY(readString(doc, "version", m.Version));
  DOVRANE_TRY(readInt(doc, "version_code", m.VersionCode));
  DOVRANE_TRY(readString(doc, "sums_sha256", m.SumsSHA256));
  DOVRANE_TRY(readStrings(doc, "yanked", m.Yanked));
  if (const Json* p = Member(doc, "provenance")) {
    if (!p->is_object()) return Fail(Mismatch(*p, "provenance", "signing.Provenance"));
    DOVRANE_TRY(readString(*p, "commit", m.Provenance.Commit));
    DOVRANE_TRY(readString(*p, "pipeline", m.Provenance.Pipeline));
    DOVRANE_TRY(readString(*p, "tag", m.Provenance.Tag));
  }
  // rollout_from is read whether or not rollout is set; it is Canonical that drops it when Rollout
  // is 0.
  DOVRANE_TRY(readInt(doc, "rollout", m.Rollout));
  if (const Json* f = Member(doc, "rollout_from")) {
    if (!f->is_object()) return Fail(Mismatch(*f, "rollout_from", "signing.RolloutFrom"));
    DOVRANE_TRY(readString(*f, "version", m.From.Version));
    DOVRANE_TRY(readInt(*f, "version_code", m.From.VersionCode));
    DOVRANE_TRY(readString(*f, "sums_sha256", m.From.SumsSHA256));
  }
  // Only the instants are kept: the offsets the manifest's times were written in are dropped, and
  // Canonical writes them in UTC.
  m.Issued = issued.t;
  if (expires.present) m.Expires = expires.t;
  return m;
}

std::string KeyList::JSON() const {
  JsonWriter w(2);
  w.BeginObject();
  // Both times are written in UTC; the offsets that ParseKeyList keeps are not written back.
  w.Member("issued", FormatRFC3339Nano(Issued)).Member("expires", FormatRFC3339Nano(Expires));
  w.Key("keys").BeginArray();
  for (const Key& k : Keys) {
    w.BeginObject().Member("id", k.ID).Member("name", k.Name).Member("public_key", k.PublicKey);
    w.Key("apps").BeginArray();
    for (const std::string& a : k.Apps) w.String(a);
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

Result<KeyList> ParseKeyList(std::string_view data, Time now) {
  // Decoding is gathered into one lambda so that every decoder error, whichever member caused it,
  // gets the single "keys.json" prefix.
  auto decode = [&]() -> Result<std::pair<KeyList, WrittenTime>> {
    DOVRANE_ASSIGN(Json doc, parseObject(data));
    KeyList list;
    WrittenTime issued, expires;
    DOVRANE_TRY(readTime(doc, "issued", issued));
    DOVRANE_TRY(readTime(doc, "expires", expires));
    list.Issued = issued.t;
    list.Expires = expires.t;
    list.IssuedOffset = issued.offset;
    list.ExpiresOffset = expires.offset;
    DOVRANE_TRY(ForEachObject(doc, "keys", "signing.Key", [&](const Json* k) -> Status {
      Key key;
      if (k) {
        DOVRANE_TRY(readString(*k, "id", key.ID));
        DOVRANE_TRY(readString(*k, "name", key.Name));
        DOVRANE_TRY(readString(*k, "public_key", key.PublicKey));
        DOVRANE_TRY(readStrings(*k, "apps", key.Apps));
      }
      list.Keys.push_back(std::move(key));
      return Ok();
    }));
    return std::make_pair(std::move(list), expires);
  };
  auto decoded = decode();
  if (!decoded) return Fail(decoded.error().Wrap("keys.json"));
  // Expiry is checked before any key, and at exactly Expires the list already counts as expired;
  // the message shows the expiry in the offset it was written with.
  auto& [list, expires] = *decoded;
  // An absent expiry is the zero time, long past.
  if (!expires.present || now >= list.Expires)
    return Failf("keys.json expired at {}",
                 expires.present ? FormatRFC3339In(expires.t, expires.offset) : "0001-01-01T00:00:00Z");
  // Keys are checked in order, and the first failure names its index, e.g. "keys.json key 2: ...".
  // The id comparison ignores case because IdText is upper-case hex and the written id is
  // upper-cased, so "00000000000000ab" matches id 0xAB.
  for (size_t i = 0; i < list.Keys.size(); ++i) {
    const Key& k = list.Keys[i];
    auto pk = ParsePublicKey(k.PublicKey);
    if (!pk) return Fail(pk.error().Wrap(fmt::format("keys.json key {}", i)));
    if (pk->IdText() != ToUpper(k.ID))
      return Failf("keys.json key {}: id {} does not match its public key ({})", i, k.ID, pk->IdText());
  }
  return std::move(list);
}

// Only the object and its "issued" member are parsed, so an expired list or one with a bad key
// still yields its time.
Result<std::pair<Time, std::optional<int>>> KeyListIssued(std::string_view data) {
  DOVRANE_ASSIGN(Json doc, parseObject(data));
  WrittenTime issued;
  DOVRANE_TRY(readTime(doc, "issued", issued));
  return std::make_pair(issued.t, issued.offset);
}

std::vector<PublicKey> KeysFor(const KeyList& list, std::string_view app) {
  std::vector<PublicKey> out;
  // A key whose text no longer parses is skipped rather than failing the whole lookup.
  for (const Key& k : list.Keys)
    for (const std::string& a : k.Apps)
      if (a == app)
        if (auto pk = ParsePublicKey(k.PublicKey)) out.push_back(*pk);
  return out;
}

}  // namespace dovrane::signing
