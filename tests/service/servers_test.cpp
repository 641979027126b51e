// Two servers (or a server and an admin command) on one catalogue: their
// writes end as one server's would, including the objects they store
// inside a transaction.

#include "channel_fixture.h"
#include "service/objects.h"
#include "support/pg_server.h"

namespace dovrane::testing {
namespace {

class TwoServers : public ChannelFixture {};

// Both drafts name the same next serial; exactly one promotion wins, the
// other is refused with the serial conflict, and the manifest stored under
// that serial is the winner's (a loser that stored its own after the
// winner's would leave the channel row and its objects disagreeing).
TEST_F(TwoServers, RacingPromotionsOfOneChannelLeaveTheWinnersManifest) {
  auto otherDB = OpenCatalogue(DBPath());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  std::shared_ptr<service::Service> other = OpenService(*otherDB);
  MakeApp("c7", "binary");
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) PublishOne("c7", v);
  Move("c7", "1.0.0");

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    SignedManifest drafts[2] = {SignedDraft("c7", "1.1.0"), SignedDraft("c7", "1.2.0")};
    if (round % 2) std::swap(drafts[0], drafts[1]);
    std::shared_ptr<service::Service> servers[2] = {svc_, other};
    Result<models::Channel> got[2] = {Fail(Error("not run")), Fail(Error("not run"))};
    RunTogether(2, [&](int i) {
      got[i] = servers[i]->Channels().Promote(Admin(), "c7", "stable", drafts[i].manifest,
                                              drafts[i].signature);
    });
    ASSERT_NE(got[0].has_value(), got[1].has_value())
        << (got[0] ? "" : got[0].error().message()) << " / "
        << (got[1] ? "" : got[1].error().message());
    int winner = got[0] ? 0 : 1;
    const Error& lost = got[1 - winner].error();
    EXPECT_TRUE(lost.Is(service::kConflict)) << lost.message();
    EXPECT_NE(lost.message().find("manifest serial"), std::string::npos) << lost.message();
    std::string key = got[winner]->ManifestKey;
    EXPECT_EQ(Object(key), drafts[winner].manifest);
    EXPECT_EQ(Object(key + ".minisig"), drafts[winner].signature);
  }
}

}  // namespace
}  // namespace dovrane::testing
