// The verifier against a real OpenID Connect issuer on loopback: discovery,
// key sets, signatures and claims, and the request counts that show when the
// verifier talks to the issuer and when it must not.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ciauth/loopback.h"
#include "ciauth/verifier.h"
#include "support/oidc_issuer.h"
#include "util/encoding.h"

namespace dovrane::ciauth {
namespace {

using testing::OidcIssuer;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The audience the fixture's verifier is built with and that its job claims carry; tokens must
// name it exactly, as the trailing-slash audience row shows.
constexpr const char* kAudience = "https://dovrane.example";

// The error text must not carry the token or any of its parts.
void expectNoToken(const Error& err, const std::string& token) {
  // Splits the token at its first and last dot into header, payload and signature, and requires
  // that none of the three appears in the message.
  auto first = token.find('.');
  auto last = token.rfind('.');
  EXPECT_EQ(err.message().find(token.substr(0, first)), std::string::npos) << err.message();
  // The payload and signature are checked only when non-empty, since finding an empty string
  // always succeeds at position 0.
  if (last > first + 1)
    EXPECT_EQ(err.message().find(token.substr(first + 1, last - first - 1)), std::string::npos) << err.message();
  if (last + 1 < token.size())
    EXPECT_EQ(err.message().find(token.substr(last + 1)), std::string::npos) << err.message();
}

class VerifierTest : public ::testing::Test {
 protected:
  // Three configured issuers: this issuer's URL with a trailing slash, an empty entry and a remote
  // one. NothingFetchedAtStart shows the list comes out normalised, with the empty entry dropped.
  VerifierTest() : verifier({issuer.Url() + "/", "", "https://other.example"}, kAudience) {
    // All expiry and throttle timing follows the fake clock, so tests move time with Advance
    // instead of sleeping.
    verifier.SetClock(clock.AsClock());
  }

  // Job claims get their timestamps from the fake clock, so they stay valid relative to wherever
  // the clock has been moved.
  Json job() const { return issuer.JobClaims(kAudience, clock.Now()); }
  // Request counts per path on the loopback issuer; they measure when the verifier talked to it.
  int discoveries() const { return issuer.Requests(OidcIssuer::kDiscoveryPath); }
  int keyFetches() const { return issuer.Requests(OidcIssuer::kKeysPath); }

  // Verifies a good token so that the issuer is discovered.
  void discover() {
    // The first good token triggers exactly one discovery and one key-set fetch; later tests count
    // from these baselines.
    auto c = verifier.Verify(issuer.Sign(job()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(discoveries(), 1);
    ASSERT_EQ(keyFetches(), 1);
  }

  // Must stay declared before verifier: members initialise in declaration order, and the
  // constructor above reads issuer.Url() and clock.
  OidcIssuer issuer;
  FakeClock clock;
  Verifier verifier;
};

TEST_F(VerifierTest, NothingFetchedAtStart) {
  // Construction makes no request; discovery waits for the first token that names an issuer.
  EXPECT_EQ(issuer.Requests(), 0);
  EXPECT_EQ(verifier.Issuers(), (std::vector<std::string>{issuer.Url(),
                                                         "https://other.example"}));
}

TEST_F(VerifierTest, VerifiesEachAlgorithm) {
  // Covers RSA PKCS#1 v1.5, RSA-PSS and ECDSA signatures, all checked against keys from a single
  // key-set fetch.
  for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS512", "ES256", "ES384"}) {
    SCOPED_TRACE(alg);
    OidcIssuer::SignOptions o;
    o.alg = alg;
    auto c = verifier.Verify(issuer.Sign(job(), o));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Issuer, issuer.Url());
    EXPECT_EQ(c->ProjectPath, "group/app");
    EXPECT_EQ(c->ProjectID, "42");
    EXPECT_EQ(c->Ref, "v1.2.3");
    EXPECT_EQ(c->RefType, "tag");
    EXPECT_EQ(c->RefProtected, "true");
    EXPECT_EQ(c->Environment, "stable");
    EXPECT_EQ(c->JobID, "5005");
    EXPECT_EQ(c->Actor(), "ci:group/app@v1.2.3#5005");
  }
  // One discovery and one key set for all of them.
  EXPECT_EQ(discoveries(), 1);
  EXPECT_EQ(keyFetches(), 1);
  // Two requests in all: nothing besides discovery and the key set was fetched.
  EXPECT_EQ(issuer.Requests(), 2);
}

TEST_F(VerifierTest, IssuerWithTrailingSlashMatches) {
  Json claims = job();
  // A token issuer with a trailing slash matches the configured one and is reported in normalised
  // form.
  claims["iss"] = issuer.Url() + "/";
  auto c = verifier.Verify(issuer.Sign(claims));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Issuer, issuer.Url());
}

TEST_F(VerifierTest, NotAJWTWithoutTraffic) {
  std::string good = issuer.Sign(job());
  // parts(n) builds a token with n dot-separated parts: 2 drops the signature, and 4 appends one
  // extra part to the good token.
  auto parts = [&](int n) {
    std::string s = good;
    for (int i = 3; i < n; ++i) s += ".x";
    return n == 2 ? good.substr(0, good.rfind('.')) : s;
  };
  auto header = good.substr(0, good.find('.'));
  // Each input fails parsing before any issuer is looked up: empty text, wrong part counts, a
  // payload that is not base64url, a JSON array, a non-text iss, and base64 padding appended to
  // the payload.
  const std::string cases[] = {
      "",
      parts(2),
      parts(4),
      header + ".@@@." + "c2ln",
      header + "." + Base64URLEncode("[1,2]") + ".c2ln",
      header + "." + Base64URLEncode(R"({"iss":["x"]})") + ".c2ln",
      header + "." + Base64URLEncode(R"({"iss":")" + issuer.Url() + R"("})") + "=.c2ln",
  };
  for (const auto& raw : cases) {
    auto c = verifier.Verify(raw);
    ASSERT_FALSE(c) << raw;
    EXPECT_EQ(c.error().message(), "not a JWT");
    // A malformed token is not a policy refusal, so it lacks the ErrNotAllowed kind.
    EXPECT_FALSE(c.error().Is(ErrNotAllowed));
  }
  EXPECT_EQ(issuer.Requests(), 0);
}

TEST_F(VerifierTest, IssuerOutsideTheListWithoutTraffic) {
  // Validly signed tokens whose issuer is not configured: a foreign host, this issuer with an
  // extra path segment (a prefix is not enough), no iss at all (the null row erases it) and an
  // empty iss.
  const std::pair<Json, std::string> cases[] = {
      {"https://evil.example", "ci token not allowed: issuer \"https://evil.example\" is not in ci.issuers"},
      {issuer.Url() + "/x", "ci token not allowed: issuer \"" + issuer.Url() + "/x\" is not in ci.issuers"},
      {nullptr, "ci token not allowed: issuer \"\" is not in ci.issuers"},
      {"", "ci token not allowed: issuer \"\" is not in ci.issuers"},
  };
  for (const auto& [iss, want] : cases) {
    Json claims = job();
    if (iss.is_null()) claims.erase("iss");
    else claims["iss"] = iss;
    std::string raw = issuer.Sign(claims);
    auto c = verifier.Verify(raw);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrNotAllowed));
    EXPECT_EQ(c.error().message(), want);
    // Even these messages, which quote the issuer, must not echo any part of the token.
    expectNoToken(c.error(), raw);
  }
  // The issuer list is checked before discovery, so none of these tokens caused a request.
  EXPECT_EQ(issuer.Requests(), 0);
}

// Tokens that reach the issuer's verifier and must be refused there.
TEST_F(VerifierTest, RefusesBadTokens) {
  // Fetches the key set at the clock's start, so the later advance can allow one refetch.
  discover();
  // Keys known only to the signer: tokens they sign under a published key's kid must fail the
  // signature check.
  issuer.AddKey("rogue-rsa", "RSA", /*publish=*/false);
  issuer.AddKey("rogue-ec", "P-256", /*publish=*/false);
  // Published before the key set is fetched again below: only for RS256.
  issuer.AddKey("rs256-only", "RSA", /*publish=*/true, "RS256");
  // Past the minute since the first fetch, so the first unknown kid may refetch the set once.
  clock.Advance(61s);
  const int64_t now = UnixSeconds(clock.Now());
  using Opts = OidcIssuer::SignOptions;
  struct Case {
    const char* name;
    std::function<void(Json&)> claims;
    Opts opts;
    std::string want;  // prefix of the error; "" passes
  };
  auto keep = [](Json&) {};
  // alg sets only the header algorithm. with also sets the header kid and the key that actually
  // signs; the rows that give an empty kid are the no-kid ones.
  auto alg = [](std::string a) { Opts o; o.alg = std::move(a); return o; };
  auto with = [](std::string a, std::optional<std::string> kid, std::string key) {
    Opts o;
    o.alg = std::move(a);
    o.kid = std::move(kid);
    o.key = std::move(key);
    return o;
  };
  // A crit header listing exp, and below it a kid that is a JSON number instead of text.
  Opts crit;
  crit.extraHeader = {{"crit", {"exp"}}};
  Opts numericKid;
  numericKid.extraHeader = {{"kid", 7}};
  // Expiry allows a leeway: 10 seconds late passes and 120 seconds late fails. exp must be a
  // number; a fractional one passes and a text one counts as absent. The none and HS256 algorithms
  // are refused by name. A kid's key must fit the header algorithm and any algorithm it is
  // published for. Only the claims the rule table reads must be text; other numeric claims are
  // ignored.
  const std::vector<Case> cases = {
      {"good", keep, {}, ""},
      {"expired", [&](Json& c) { c["exp"] = now - 120; }, {}, "id token: expired at "},
      {"expired within leeway", [&](Json& c) { c["exp"] = now - 10; }, {}, ""},
      {"fractional exp", [&](Json& c) { c["exp"] = now + 0.5; }, {}, ""},
      {"no exp", [](Json& c) { c.erase("exp"); }, {}, "id token: no expiry (exp)"},
      {"text exp", [&](Json& c) { c["exp"] = std::to_string(now + 60); }, {}, "id token: no expiry (exp)"},
      {"not yet valid", [&](Json& c) { c["nbf"] = now + 600; }, {}, "id token: not valid before "},
      {"wrong audience", [](Json& c) { c["aud"] = "https://elsewhere.example"; }, {},
       "id token: expected audience \"https://dovrane.example\", got [\"https://elsewhere.example\"]"},
      {"audience list", [](Json& c) { c["aud"] = {"a", kAudience}; }, {}, ""},
      {"audience list without ours", [](Json& c) { c["aud"] = {"a", "b"}; }, {},
       "id token: expected audience \"https://dovrane.example\", got [\"a\" \"b\"]"},
      {"audience with a slash", [](Json& c) { c["aud"] = std::string(kAudience) + "/"; }, {},
       "id token: expected audience"},
      {"no audience", [](Json& c) { c.erase("aud"); }, {}, "id token: no audience (aud)"},
      {"alg none", keep, alg("none"), "id token: signing algorithm \"none\" is not accepted"},
      {"alg HS256 keyed with the public key", keep, alg("HS256"),
       "id token: signing algorithm \"HS256\" is not accepted"},
      {"alg of another key type", keep, with("RS256", "ec-256", "rsa-1"),
       "id token: key \"ec-256\" does not fit algorithm RS256"},
      {"EC key of another curve", keep, with("ES256", "ec-384", "ec-256"),
       "id token: key \"ec-384\" does not fit algorithm ES256"},
      {"signed by an unpublished RSA key", keep, with("RS256", "rsa-1", "rogue-rsa"),
       "id token: signature does not verify"},
      {"signed by an unpublished EC key", keep, with("ES256", "ec-256", "rogue-ec"),
       "id token: signature does not verify"},
      {"no kid, published key", keep, with("ES256", "", "ec-256"), ""},
      {"key published for another algorithm", keep, with("PS256", "rs256-only", "rs256-only"),
       "id token: key \"rs256-only\" does not fit algorithm PS256"},
      {"key published for this algorithm", keep, with("RS256", "rs256-only", "rs256-only"), ""},
      {"no kid, unpublished key", keep, with("RS256", "", "rogue-rsa"), "id token: signature does not verify"},
      {"critical header", keep, crit, "id token: critical header parameters are not supported"},
      {"numeric kid", keep, numericKid, "id token: malformed key id (kid)"},
      {"numeric claim of the table", [](Json& c) { c["project_id"] = 42; }, {},
       "id token claims: claim \"project_id\": JSON number where text is expected"},
      {"boolean claim of the table", [](Json& c) { c["ref_protected"] = true; }, {},
       "id token claims: claim \"ref_protected\": JSON boolean where text is expected"},
      {"other numeric claims", [](Json& c) { c["user_id"] = 9; c["namespace_id"] = 7; }, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json claims = job();
    tc.claims(claims);
    // Each row signs its own modified claims with its own options against the same verifier, so
    // key-set state carries across rows.
    std::string raw = issuer.Sign(claims, tc.opts);
    auto c = verifier.Verify(raw);
    if (tc.want.empty()) {
      EXPECT_TRUE(c) << c.error().message();
      continue;
    }
    ASSERT_FALSE(c);
    // Compared by prefix, because some messages continue with a time or the received value.
    EXPECT_EQ(c.error().message().substr(0, tc.want.size()), tc.want) << c.error().message();
    // None of these token faults carries ErrNotAllowed.
    EXPECT_FALSE(c.error().Is(ErrNotAllowed));
    expectNoToken(c.error(), raw);
  }
  // Only the first token naming the new key made the verifier fetch the set
  // again (the clock is past the minute).
  EXPECT_EQ(keyFetches(), 2);
  // Refetching the key set did not repeat discovery.
  EXPECT_EQ(discoveries(), 1);
}

TEST_F(VerifierTest, RefusesAlteredTokens) {
  discover();
  std::string good = issuer.Sign(job());
  Json other = job();
  other["project_path"] = "group/other";
  // Validly signed by the same key but with another project path; its payload is spliced below
  // under the good token's signature.
  std::string forged = issuer.Sign(other);
  auto dot1 = good.find('.'), dot2 = good.rfind('.');
  OidcIssuer::SignOptions es;
  es.alg = "ES256";
  std::string ecGood = issuer.Sign(job(), es);
  // The raw ES256 signature: the 32-byte r followed by the 32-byte s, 64 bytes in all, which the
  // rows below truncate or swap.
  std::string ecSig = *Base64URLDecode(ecGood.substr(ecGood.rfind('.') + 1));
  // All four keep a well-formed token shape, so each reaches the signature check: a foreign
  // payload, an empty signature after the last dot, a 63-byte ECDSA signature, and one with r and
  // s exchanged.
  const std::pair<const char*, std::string> cases[] = {
      // Another token's payload under this token's signature.
      {"swapped payload", good.substr(0, dot1) + forged.substr(forged.find('.'), forged.rfind('.') - forged.find('.')) +
                              good.substr(dot2)},
      {"no signature", good.substr(0, dot2 + 1)},
      {"truncated ECDSA signature", ecGood.substr(0, ecGood.rfind('.') + 1) + Base64URLEncode(ecSig.substr(0, 63))},
      {"ECDSA r and s swapped",
       ecGood.substr(0, ecGood.rfind('.') + 1) + Base64URLEncode(ecSig.substr(32) + ecSig.substr(0, 32))},
  };
  for (const auto& [name, raw] : cases) {
    auto c = verifier.Verify(raw);
    ASSERT_FALSE(c) << name;
    // Each fails with the signature message rather than a format error.
    EXPECT_EQ(c.error().message(), "id token: signature does not verify") << name;
  }
}

TEST_F(VerifierTest, UnknownKeyIdRefetchesAtMostOncePerMinute) {
  discover();
  // Published at once, but the verifier still holds the set it fetched at discovery.
  issuer.AddKey("rsa-2", "RSA");  // the issuer rotates in a new key
  OidcIssuer::SignOptions rotated;
  rotated.key = "rsa-2";
  OidcIssuer::SignOptions madeUp;
  madeUp.kid = "made-up";

  // The key set was fetched at discovery: within the minute nothing is fetched,
  // whatever key ids the tokens name.
  clock.Advance(5s);
  // Twenty distinct unknown kids within the minute: each is refused from the held set without a
  // fetch.
  for (int i = 0; i < 20; ++i) {
    madeUp.kid = "made-up-" + std::to_string(i);
    auto c = verifier.Verify(issuer.Sign(job(), madeUp));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "id token: no key with id \"" + *madeUp.kid + "\" in the issuer's key set");
  }
  // Even the genuinely rotated key fails until the throttle allows a refetch.
  auto early = verifier.Verify(issuer.Sign(job(), rotated));
  ASSERT_FALSE(early);
  EXPECT_EQ(keyFetches(), 1);

  // A minute on, the first unknown key id fetches the set once.
  clock.Advance(56s);
  auto late = verifier.Verify(issuer.Sign(job(), rotated));
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(keyFetches(), 2);
  // The refetch restarts the minute, so twenty more unknown kids fetch nothing.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(verifier.Verify(issuer.Sign(job(), madeUp)));
  EXPECT_EQ(keyFetches(), 2);

  // And the next minute once more, however many tokens ask.
  clock.Advance(61s);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(verifier.Verify(issuer.Sign(job(), madeUp)));
  EXPECT_EQ(keyFetches(), 3);
  EXPECT_EQ(discoveries(), 1);
  // Keys already held still verify.
  EXPECT_TRUE(verifier.Verify(issuer.Sign(job(), rotated)));
  EXPECT_TRUE(verifier.Verify(issuer.Sign(job())));
}

TEST_F(VerifierTest, FailedKeyRefetchIsReportedAndThrottled) {
  discover();
  // Well past the minute, so the unknown kid does try to refetch.
  clock.Advance(2min);
  // The issuer answers 500 from now on, so that refetch fails.
  issuer.SetStatus(500);
  OidcIssuer::SignOptions madeUp;
  madeUp.kid = "made-up";
  auto c = verifier.Verify(issuer.Sign(job(), madeUp));
  ASSERT_FALSE(c);
  // The message joins the missing-kid reason with the failed fetch and its URL.
  EXPECT_EQ(c.error().message(), "id token: no key with id \"made-up\" in the issuer's key set; fetching the key "
                                 "set again: key set \"" + issuer.Url() + "/jwks\": status 500");
  // The failed attempt also starts the minute, so this retry makes no request.
  EXPECT_FALSE(verifier.Verify(issuer.Sign(job(), madeUp)));
  EXPECT_EQ(keyFetches(), 2);
  // The keys held before the failed fetch still serve.
  issuer.SetStatus(0);
  EXPECT_TRUE(verifier.Verify(issuer.Sign(job())));
}

TEST_F(VerifierTest, DiscoveryFailureIsRememberedFor30Seconds) {
  issuer.SetStatus(503);
  // Discovery errors name the issuer and the well-known URL that was requested.
  const std::string want = "ci issuer " + issuer.Url() + ": Get \"" + issuer.Url() +
                           "/.well-known/openid-configuration\": status 503";
  std::string raw = issuer.Sign(job());
  auto first = verifier.Verify(raw);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), want);
  expectNoToken(first.error(), raw);
  EXPECT_EQ(discoveries(), 1);

  issuer.SetStatus(0);  // the issuer is back, but the failure stands for 30 seconds
  // 29 seconds after the failure, the remembered error is returned without a request.
  clock.Advance(29s);
  auto second = verifier.Verify(issuer.Sign(job()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), want);
  EXPECT_EQ(discoveries(), 1);

  // At exactly 30 seconds the failure expires and discovery runs again.
  clock.Advance(1s);
  auto third = verifier.Verify(issuer.Sign(job()));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(discoveries(), 2);
  // Discovered for good: never discovered again.
  clock.Advance(24h);
  // The claims are stamped at the advanced time, so the token is not expired a day later.
  EXPECT_TRUE(verifier.Verify(issuer.Sign(issuer.JobClaims(kAudience, clock.Now()))));
  EXPECT_EQ(discoveries(), 2);
}

TEST_F(VerifierTest, DiscoveryMustNameThisIssuer) {
  // The discovery document names another issuer; the verifier rejects it before fetching any key
  // set.
  issuer.SetDocumentIssuer("https://evil.example");
  auto c = verifier.Verify(issuer.Sign(job()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ci issuer " + issuer.Url() +
                                     ": discovery document names issuer \"https://evil.example\", expected \"" +
                                     issuer.Url() + "\"");
  EXPECT_EQ(keyFetches(), 0);
}

TEST_F(VerifierTest, DiscoveryWithTrailingSlashInDocument) {
  // A trailing slash in the document's issuer is normalised before the comparison.
  issuer.SetDocumentIssuer(issuer.Url() + "/");
  auto c = verifier.Verify(issuer.Sign(job()));
  EXPECT_TRUE(c) << c.error().message();
}

TEST_F(VerifierTest, ConcurrentFirstTokensShareOneDiscovery) {
  // Eight threads send first tokens at once. One discovery and one key fetch between them show
  // that concurrent callers share the work already in progress.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (verifier.Verify(issuer.Sign(job()))) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(discoveries(), 1);
  EXPECT_EQ(keyFetches(), 1);
}

TEST(VerifierDiscovery, GivesUpAtTheDeadlineAndRemembersIt) {
  // Accepts the connection but never answers, so discovery can end only at a deadline.
  BlackHole hole;
  Verifier verifier({hole.Url()}, kAudience);
  FakeClock clock;
  verifier.SetClock(clock.AsClock());
  int calls = 0;
  std::chrono::steady_clock::duration limit{};
  // Wraps the real Discover to count calls and to record how much time each deadline leaves.
  verifier.SetDiscover([&](const std::string& url, Deadline deadline) {
    ++calls;
    limit = deadline - std::chrono::steady_clock::now();
    return Discover(url, deadline);
  });
  // A made-up token naming the silent issuer; no key is needed to get this far.
  std::string raw = "e30." + Base64URLEncode(R"({"iss":")" + hole.Url() + R"("})") + ".c2ln";

  // The caller's own deadline, when sooner, bounds discovery.
  auto c = verifier.Verify(raw, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ci issuer " + hole.Url() + ": Get \"" + hole.Url() +
                                     "/.well-known/openid-configuration\": context deadline exceeded");
  EXPECT_EQ(calls, 1);
  EXPECT_LE(limit, std::chrono::steady_clock::duration(300ms));

  // 20 seconds on, the remembered failure is returned without calling discover.
  clock.Advance(20s);
  auto again = verifier.Verify(raw);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), c.error().message());
  EXPECT_EQ(calls, 1);

  // Past the pause it tries again, this time with the 10-second limit.
  clock.Advance(10s);
  // Swapped for a discover that fails at once, so the test need not wait out the 10 seconds.
  verifier.SetDiscover([&](const std::string&, Deadline deadline) -> Result<Provider> {
    ++calls;
    limit = deadline - std::chrono::steady_clock::now();
    return Failf("refused");
  });
  auto third = verifier.Verify(raw);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "ci issuer " + hole.Url() + ": refused");
  EXPECT_EQ(calls, 2);
  // Without a caller deadline the limit is the verifier's own: more than 9 and at most 10 seconds
  // remain.
  EXPECT_GT(limit, std::chrono::steady_clock::duration(9s));
  EXPECT_LE(limit, std::chrono::steady_clock::duration(10s));
}

TEST(VerifierDiscovery, IssuersDoNotWaitForEachOther) {
  OidcIssuer fast;
  const std::string slow = "https://slow.example";
  // Two issuers; only the slow one's discovery blocks, inside the replaced discover.
  Verifier verifier({slow, fast.Url()}, kAudience);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> slowGaveUp{false};
  verifier.SetDiscover([&](const std::string& url, Deadline deadline) -> Result<Provider> {
    // Blocks only the slow issuer, until the test releases it or 30 seconds pass.
    if (url == slow) {
      entered.set_value();
      // Were the other issuer waiting for this one, it would only get on
      // after this gives up; the flag turns that into a failure, not a hang.
      if (released.wait_for(30s) != std::future_status::ready) slowGaveUp = true;
      return Failf("slow issuer gave up");
    }
    return Discover(url, deadline);
  });
  std::string slowToken = "e30." + Base64URLEncode(R"({"iss":")" + slow + R"("})") + ".c2ln";
  // The slow token runs on its own thread and must fail once released.
  std::thread blocked([&] { EXPECT_FALSE(verifier.Verify(slowToken)); });
  // Waits until the slow discovery is in progress before verifying the fast token.
  entered.get_future().wait();
  // The slow issuer's discovery is under way and holds its lock.
  auto c = verifier.Verify(fast.Sign(fast.JobClaims(kAudience)));
  EXPECT_TRUE(c) << c.error().message();
  // False means the fast token did not wait out the slow issuer's 30 seconds.
  EXPECT_FALSE(slowGaveUp);
  // Lets the slow discovery fail and its thread finish.
  release.set_value();
  blocked.join();
}

TEST(VerifierConfig, EmptyAudienceAcceptsNothing) {
  OidcIssuer issuer;
  // With an empty configured audience, the verifier refuses even a token minted for the empty
  // audience.
  Verifier verifier({issuer.Url()}, "");
  auto c = verifier.Verify(issuer.Sign(issuer.JobClaims("")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "id token: no audience is configured to check");
}

}  // namespace
}  // namespace dovrane::ciauth
