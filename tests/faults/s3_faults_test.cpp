// The server on an S3 store that fails while a publication's files go to
// it: s3rver (behind its signature checker) reached through a proxy that
// answers the blob uploads with 500, closes the connection halfway through
// the body, or never answers. The client gets the documented 500 "internal
// error" once the driver gives up (the S3 failure is in the server's log),
// nothing is recorded, the spool is removed, and the same publication goes
// through once S3 answers again, even when an upload's answer is lost after
// S3 stored it.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "faults/fault_fixture.h"
#include "storage/s3_helpers.h"
#include "support/fault_proxy.h"

namespace dovrane::testing::faults {
namespace {

using Fault = FaultProxy::Fault;

TEST(S3Faults, AFailingUploadIsAClearErrorAndRecordsNothing) {
  std::string why;
  auto peer = S3Peer::Start({}, &why);
  ASSERT_TRUE(peer) << why;
  std::atomic<Fault> mode{Fault::kNone};
  std::atomic<bool> loseOneAnswer{false};
  FaultProxy proxy(peer->port(), [&](const std::string& method, const std::string& target) {
    if (method != "PUT" || target.find("/blobs/") == std::string::npos) return Fault::kNone;
    if (loseOneAnswer.exchange(false)) return Fault::kStoredThen500;
    return mode.load();
  });
  S3Settings s3 = peer->Settings("dovrane-test");
  Catalogue cat({{"DOVRANE_S3_ENDPOINT", proxy.url()},
                 {"DOVRANE_S3_BUCKET", s3.bucket},
                 {"DOVRANE_S3_REGION", s3.region},
                 {"DOVRANE_S3_ACCESS_KEY", s3.accessKey},
                 {"DOVRANE_S3_SECRET_KEY", s3.secretKey},
                 {"DOVRANE_S3_USE_PATH_STYLE", "true"}});
  ASSERT_TRUE(cat.Start());

  struct Case {
    const char* name;
    Fault fault;
    const char* logged;  // what the server says about the S3 failure
  } cases[] = {
      {"500 InternalError", Fault::kError500, "InternalError: We encountered an internal error"},
      {"connection closed halfway through the body", Fault::kCloseMidBody, "s3 PutObject"},
      {"no answer at all", Fault::kStall, "no data moved for 60 seconds"},
  };
  WriteFile(cat.CLI().Dir() / "tool", std::string(256 << 10, 'x'));
  size_t logSeen = cat.Srv().Log().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.fault;
    int before = proxy.faults();
    ProcResult r = cat.CIPublish("1.0.0", {cat.CLI().Dir() / "tool"});
    EXPECT_GT(proxy.faults(), before);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: POST /api/v1/apps/demo/versions: 500 Internal Server Error: "
                         "{\"error\":\"internal error\"}"),
              std::string::npos)
        << r.err;
    std::string log = cat.Srv().Log().substr(logSeen);
    logSeen += log.size();
    size_t failed = log.find("\"msg\":\"request failed\"");
    ASSERT_NE(failed, std::string::npos) << log;
    std::string line = log.substr(failed, log.find('\n', failed) - failed);
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    std::cout << c.name << ": " << line << std::endl;
    EXPECT_EQ(cat.Count("SELECT count(*) FROM versions"), 0);
    EXPECT_EQ(cat.Count("SELECT count(*) FROM events WHERE action = 'publish'"), 0);
    EXPECT_EQ(cat.SpoolLeft(), std::vector<std::string>{});
  }

  // Once S3 answers again the publication goes through, even when the
  // first upload's answer is lost: the retry meets the stored object,
  // recognises it as its own, and does not call it taken.
  mode = Fault::kNone;
  loseOneAnswer = true;
  int before = proxy.faults();
  ProcResult ok = cat.CIPublish("1.0.0", {cat.CLI().Dir() / "tool"});
  EXPECT_EQ(proxy.faults(), before + 1);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(cat.Count("SELECT count(*) FROM versions"), 1);
}

}  // namespace
}  // namespace dovrane::testing::faults
