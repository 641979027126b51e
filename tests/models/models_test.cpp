/*
 * Checks the models library's small helpers: SemVer parsing and ordering, Token app coverage and
 * expiry, two record predicates, and each enum's text table. The roundTrips template is shared by
 * every enum test. It asserts the table size before anything else, so an enum value with no listed
 * text fails here. It then checks that each text survives Parse, Text and fmt exactly, and that
 * case changes and trailing spaces are refused.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "models/models.h"

namespace dovrane::models {
namespace {

TEST(SemVer, ParseAcceptsAndRefuses) {
  EXPECT_EQ(ParseSemVer("0.0.0").value(), (SemVer{0, 0, 0}));
  EXPECT_EQ(ParseSemVer("1.20.300").value(), (SemVer{1, 20, 300}));
  EXPECT_EQ(ParseSemVer("999999999.0.1").value().String(), "999999999.0.1");
  // Every bad text fails with the same message, which quotes it verbatim. The cases cover leading
  // zeros, too few or too many parts, signs, spaces, the empty text and a ten-digit part, while
  // the nine-digit major above is accepted.
  for (std::string bad : std::vector<std::string>{"01.2.3", "1.2", "1.2.3.4", "1.2.x", "+1.2.3", "1..3", "1.2.1234567890",
                          "", "1.2.3 ", "-1.2.3", "1.02.3"}) {
    auto r = ParseSemVer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "version \"" + bad + "\" is not X.Y.Z");
  }
}

TEST(SemVer, OrdersNumerically) {
  // Parts compare as numbers, part by part, so a minor of 9 sorts below 10 although "9" is above
  // "1" as text. Equal versions are not Less.
  EXPECT_TRUE((SemVer{1, 9, 9}).Less({1, 10, 0}));
  EXPECT_FALSE((SemVer{2, 0, 0}).Less({2, 0, 0}));
  EXPECT_TRUE((SemVer{0, 0, 1}).Less({0, 1, 0}));
  EXPECT_FALSE((SemVer{1, 0, 0}).Less({0, 99, 99}));
}

TEST(Token, CoversAndActive) {
  Token admin{.Role = TokenRole::kAdmin, .Apps = ""};
  // An admin covers any name even with an empty Apps. For a read token with Apps "a b", "b" is
  // covered but "ab" and the empty name are not.
  EXPECT_TRUE(admin.Covers("anything"));
  Token read{.Role = TokenRole::kRead, .Apps = "a b"};
  EXPECT_TRUE(read.Covers("b"));
  EXPECT_FALSE(read.Covers("ab"));
  EXPECT_FALSE(read.Covers(""));
  Time now = FromUnix(1000);
  Token t;
  // A default Token, with no expiry and no revocation, counts as active.
  EXPECT_TRUE(t.Active(now));
  t.ExpiresAt = now;
  EXPECT_FALSE(t.Active(now));  // expiring exactly now is expired
  t.ExpiresAt = now + std::chrono::seconds(1);
  EXPECT_TRUE(t.Active(now));
  // A past revocation wins even though the expiry is still a second ahead.
  t.RevokedAt = now - std::chrono::hours(1);
  EXPECT_FALSE(t.Active(now));
}

TEST(Records, SmallPredicates) {
  EXPECT_TRUE((App{.Access = AppAccess::kPublic}).Public());
  EXPECT_FALSE((App{.Access = AppAccess::kToken}).Public());
  Version v{.Major = 1, .Minor = 2, .Patch = 3};
  EXPECT_EQ(v.Sem().String(), "1.2.3");
  EXPECT_FALSE(v.Yanked());
  v.YankedAt = FromUnix(1);
  EXPECT_TRUE(v.Yanked());
}

// Every value's text reads back as that value; other texts, letter case
// included, read as nothing; the choices list the texts in table order.
template <Enumerated E>
void roundTrips(const std::vector<std::string>& texts, const std::string& choices) {
  // Comparing counts first catches a table value that has no text in the list, which the per-text
  // loop alone would miss.
  ASSERT_EQ(EnumTable<E>::kValues.size(), texts.size());
  for (const auto& text : texts) {
    auto v = Parse<E>(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(Text(*v), text);
    EXPECT_EQ(fmt::format("{}", *v), text);
    std::string upper = text;
    // toupper needs a value representable as unsigned char, hence the cast. The upper-cased text
    // must then fail to parse, which shows parsing is case-sensitive.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(Parse<E>(upper)) << upper;
  }
  EXPECT_FALSE(Parse<E>(""));
  // A trailing space is not trimmed, so a text must match exactly.
  EXPECT_FALSE(Parse<E>(texts[0] + " "));
  EXPECT_EQ(Choices<E>(), choices);
}

TEST(Enums, OneTableEach) {
  roundTrips<AppKind>({"apk", "binary", "wp-plugin"}, "apk, binary or wp-plugin");
  roundTrips<AppAccess>({"public", "token"}, "public or token");
  roundTrips<TokenRole>({"read", "publish", "admin"}, "read, publish or admin");
  roundTrips<DomainMode>({"standard", "apk-legacy", "autoindex"},
                         "standard, apk-legacy or autoindex");
  roundTrips<PublisherProvider>({"gitlab"}, "gitlab");
}

}  // namespace
}  // namespace dovrane::models
