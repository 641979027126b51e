#include <gtest/gtest.h>

#include "models/models.h"

namespace dovrane::models {
namespace {

TEST(SemVer, ParseAcceptsAndRefuses) {
  EXPECT_EQ(ParseSemVer("0.0.0").value(), (SemVer{0, 0, 0}));
  EXPECT_EQ(ParseSemVer("1.20.300").value(), (SemVer{1, 20, 300}));
  EXPECT_EQ(ParseSemVer("999999999.0.1").value().String(), "999999999.0.1");
  for (std::string bad : std::vector<std::string>{"01.2.3", "1.2", "1.2.3.4", "1.2.x", "+1.2.3", "1..3", "1.2.1234567890",
                          "", "1.2.3 ", "-1.2.3", "1.02.3"}) {
    auto r = ParseSemVer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "version \"" + bad + "\" is not X.Y.Z");
  }
}

TEST(SemVer, OrdersNumerically) {
  EXPECT_TRUE((SemVer{1, 9, 9}).Less({1, 10, 0}));
  EXPECT_FALSE((SemVer{2, 0, 0}).Less({2, 0, 0}));
  EXPECT_TRUE((SemVer{0, 0, 1}).Less({0, 1, 0}));
  EXPECT_FALSE((SemVer{1, 0, 0}).Less({0, 99, 99}));
}

TEST(Token, CoversAndActive) {
  Token admin{.Role = TokenRole::kAdmin, .Apps = ""};
  EXPECT_TRUE(admin.Covers("anything"));
  Token read{.Role = TokenRole::kRead, .Apps = "a b"};
  EXPECT_TRUE(read.Covers("b"));
  EXPECT_FALSE(read.Covers("ab"));
  EXPECT_FALSE(read.Covers(""));
  Time now = FromUnix(1000);
  Token t;
  EXPECT_TRUE(t.Active(now));
  t.ExpiresAt = now;
  EXPECT_FALSE(t.Active(now));  // expiring exactly now is expired
  t.ExpiresAt = now + std::chrono::seconds(1);
  EXPECT_TRUE(t.Active(now));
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

}  // namespace
}  // namespace dovrane::models
