// Access tokens: issue, check, use record and revocation.
//
// A token text is "dov_" + id + "_" + secret. The id (5 random bytes) is the
// row's key and is safe to show; the secret (20 random bytes) exists only in
// the text handed to the holder. The database keeps the SHA-256 of the secret,
// so a copy of the database cannot be replayed as credentials. Nothing here
// ever puts the secret or the whole text into an error or a log line.
#include <fmt/format.h>
#include <sodium.h>

#include "service/records.h"
#include "service/tokens.h"
#include "util/encoding.h"
#include "util/quote.h"
#include "util/random.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

constexpr std::string_view kTokenPrefix = "dov_";
constexpr size_t kIDBytes = 5;
constexpr size_t kSecretBytes = 20;
constexpr auto kSeenThrottle = std::chrono::seconds(60);

// Lower-case unpadded base32 of n fresh random bytes.
std::string randomBase32(size_t n) { return ToLower(Base32Encode(RandomString(n))); }

// libsodium's SHA-256 rather than OpenSSL's EVP: it needs no algorithm
// fetch per call, which is most of the cost for a 32-byte input.
std::string secretHash(std::string_view secret) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Equal lengths, then every byte compared before deciding, so the time taken
// does not tell an attacker how much of a guessed hash was right.
bool sameHash(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<IssuedToken> TokenService::Create(const Actor& actor, const std::string& label,
                                                  const std::string& role,
                                                  const std::vector<std::string>& apps,
                                                  Duration ttl) {
  if (!actor.admin()) return Fail(kForbidden);
  if (TrimSpace(label).empty()) return Fail(Invalid("a token needs a label"));
  auto parsed = models::Parse<models::TokenRole>(role);
  if (!parsed)
    return Fail(Invalid("role {}: {}", Quote(role), models::Choices<models::TokenRole>()));
  std::vector<std::string> covered;
  if (*parsed != models::TokenRole::kAdmin) {
    if (apps.empty()) return Fail(Invalid("a {} token names its apps", role));
    for (const auto& slug : apps) {
      auto app = apps_.Get(actor, slug);
      if (!app) return Fail(app.error().Wrap("app " + slug));
    }
    covered = apps;
  }
  Time now = ctx_.Now();
  // Beyond LatestTime the expiry would not survive being stored and read
  // back (and past 2262 it wraps into the past): such a token would be
  // printed but never accepted.
  if (ttl > Duration::zero() && ttl > LatestTime() - now)
    return Fail(
        Invalid("ttl {} ends after {}, the latest expiry a token can have; 0 means no expiry",
                FormatDuration(ttl), FormatRFC3339(LatestTime())));

  std::string id = randomBase32(kIDBytes);
  std::string secret = randomBase32(kSecretBytes);
  models::Token t{.ID = id,
                  .Hash = secretHash(secret),
                  .Label = label,
                  .Role = *parsed,
                  .Apps = Join(covered, " "),
                  .CreatedAt = now};
  if (ttl > Duration::zero()) t.ExpiresAt = t.CreatedAt + ttl;

  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_TRY(tx.Exec(
        "INSERT INTO tokens (id, hash, label, role, apps, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {t.ID, t.Hash, t.Label, std::string(Text(t.Role)), t.Apps, t.CreatedAt,
         db::Opt(t.ExpiresAt)}));
    return ctx_.Event(tx, actor, "token-create", "", "",
                 fmt::format("{} {} {} ({})", t.ID, t.Role, t.Apps, t.Label));
  }));
  return IssuedToken{std::string(kTokenPrefix) + id + "_" + secret, std::move(t)};
}

Result<models::Token> TokenService::Authenticate(std::string_view text) {
  if (!text.starts_with(kTokenPrefix)) return Fail(kForbidden);
  std::string_view rest = text.substr(kTokenPrefix.size());
  size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return Fail(kForbidden);
  std::string id(rest.substr(0, sep));
  std::string_view secret = rest.substr(sep + 1);

  static const std::string query = fmt::format("SELECT {} FROM tokens WHERE id = ?", kTokenColumns);
  std::optional<models::Token> t;
  DOVRANE_TRY(ctx_.DB().QueryRow(query, {id},
                            [&](const db::Row& r) -> Status {
                              DOVRANE_ASSIGN(t, ScanToken(r));
                              return Ok();
                            }));
  if (!t) return Fail(kForbidden);
  if (!sameHash(secretHash(secret), t->Hash)) return Fail(kForbidden);
  if (!t->Active(ctx_.Now())) return Fail(kForbidden);
  return *t;
}

TokenService::~TokenService() {
  std::thread flusher;
  {
    MutexLock l(seenMu_);
    stopping_ = true;
    flusher = std::move(flusher_);
  }
  seenCv_.notify_all();
  if (flusher.joinable()) flusher.join();
  FlushSeen();
}

void TokenService::SetFlushInterval(std::chrono::milliseconds interval) {
  MutexLock l(seenMu_);
  interval_ = interval;
}

void TokenService::Seen(const models::Token& token, std::string_view app, std::string_view version) {
  Time now = ctx_.Now();
  MutexLock l(seenMu_);
  auto it = pending_.find(token.ID);
  if (it != pending_.end()) {
    // Already due to be written: the later use replaces it.
    it->second.at = now;
    it->second.app = app;
    if (!version.empty()) it->second.version = version;
    return;
  }
  if (token.LastSeenAt && now - *token.LastSeenAt < kSeenThrottle && token.LastSeenApp == app &&
      (version.empty() || version == token.LastSeenVersion))
    return;
  pending_.emplace(token.ID, SeenUse{now, std::string(app), std::string(version)});
  if (!flusher_.joinable() && !stopping_) flusher_ = std::thread([this] { flushLoop(); });
  if (pending_.size() == 1) seenCv_.notify_all();
}

void TokenService::flushLoop() {
  for (;;) {
    {
      MutexLock l(seenMu_);
      while (!stopping_ && pending_.empty()) seenCv_.wait(l);
      // Gather the uses of one interval, so each token is written at most
      // once in it; the destructor writes what is left when stopping.
      auto until = std::chrono::steady_clock::now() + interval_;
      while (!stopping_ && seenCv_.wait_until(l, until) == std::cv_status::no_timeout) {
      }
      if (stopping_) return;
    }
    FlushSeen();
  }
}

void TokenService::FlushSeen() {
  MutexLock flushing(flushMu_);
  std::map<std::string, SeenUse> batch;
  {
    MutexLock l(seenMu_);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  auto warn = [&](const std::string& id, const Status& st) {
    ctx_.Log().Warn("token last-seen", {{"token", id}, {"err", st.error().message()}});
  };
  // A failed update is dropped alone; the others of the batch still commit.
  Status st = ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    for (const auto& entry : batch) {
      const std::string& id = entry.first;
      const SeenUse& use = entry.second;
      Status one = tx.Apart([&] {
        return use.version.empty()
                   ? tx.Exec("UPDATE tokens SET last_seen_at = ?, last_seen_app = ? WHERE id = ?",
                             {use.at, use.app, id})
                   : tx.Exec(
                         "UPDATE tokens SET last_seen_at = ?, last_seen_app = ?, "
                         "last_seen_version = ? WHERE id = ?",
                         {use.at, use.app, use.version, id});
      });
      if (!one) warn(id, one);
    }
    return Ok();
  });
  if (!st)
    for (const auto& entry : batch) warn(entry.first, st);
}

Status TokenService::Revoke(const Actor& actor, const std::string& id) {
  if (!actor.admin()) return Fail(kForbidden);
  return ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_TRY(tx.Exec("UPDATE tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                        {ctx_.Now(), id}));
    if (tx.Changes() == 0) return Fail(kNotFound);
    return ctx_.Event(tx, actor, "token-revoke", "", "", id);
  });
}

Result<std::vector<models::Token>> TokenService::List(const Actor& actor) {
  if (!actor.admin()) return Fail(kForbidden);
  FlushSeen();
  std::vector<models::Token> out;
  // rowid breaks ties between tokens issued within the clock's resolution:
  // the later insert is the newer token.
  DOVRANE_TRY(ctx_.DB().Query(
      fmt::format("SELECT {} FROM tokens ORDER BY created_at DESC, rowid DESC", kTokenColumns), {},
      [&](const db::Row& r) -> Status {
        DOVRANE_ASSIGN(models::Token t, ScanToken(r));
        out.push_back(std::move(t));
        return Ok();
      }));
  return out;
}

}  // namespace dovrane::service
