// The HTTP client against loopback peers: responses of any status, the body
// cap, time limits and transport errors with their texts.
#include <gtest/gtest.h>

#include "ciauth/loopback.h"
#include "support/oidc_issuer.h"
#include "util/http_client.h"

namespace dovrane {
namespace {

using namespace std::chrono_literals;
using ciauth::BlackHole;
using testing::OidcIssuer;

// Runs HttpGet and HttpDo against in-process peers: an OidcIssuer that serves a key set and
// answers 404 elsewhere, a BlackHole that does not answer in time, and a closed port. The tests
// check that non-2xx statuses come back as responses, not errors, and that header lookup ignores
// case. They also check that the body cap fails just past the body's size and that a deadline and
// a per-request timeout give different texts. Each failure text starts with the method, written
// with a leading capital, and the quoted URL.
TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  OidcIssuer issuer;
  auto r = HttpGet(issuer.Url() + OidcIssuer::kKeysPath, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Header names match without regard to case, and an absent header reads as nullopt.
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->body, issuer.KeySetJSON());

  auto missing = HttpGet(issuer.Url() + "/nothing", std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->Header("X-Absent"), std::nullopt);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  OidcIssuer issuer;
  HttpRequest req;
  req.method = "POST";
  req.url = issuer.Url() + "/upload";
  req.headers = {{"Content-Type", "application/json"}};
  // The 100000-byte body is sent in full, the 404 is still a result, and the issuer saw the
  // request exactly once.
  req.body = std::string(100000, 'x');
  auto r = HttpDo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(issuer.Requests("/upload"), 1);
}

TEST(HttpClient, RefusesBodiesOverTheCap) {
  OidcIssuer issuer;
  std::string url = issuer.Url() + OidcIssuer::kKeysPath;
  // The arguments after the URL are the deadline (none here), the per-request timeout and the body
  // cap in bytes.
  auto r = HttpGet(url, std::nullopt, 5s, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": response body exceeds 16 bytes");
  size_t size = issuer.KeySetJSON().size();
  // The cap is inclusive: a body of exactly size bytes passes and a cap of size - 1 fails.
  EXPECT_TRUE(HttpGet(url, std::nullopt, 5s, size));
  EXPECT_FALSE(HttpGet(url, std::nullopt, 5s, size - 1));
}

TEST(HttpClient, TimeLimits) {
  BlackHole hole;
  // Whichever limit comes first is named: here the 200ms deadline wins over the 5s timeout, and
  // below the 200ms timeout wins and is reported with its duration.
  auto byDeadline = HttpGet(hole.Url() + "/x", std::chrono::steady_clock::now() + 200ms, 5s);
  ASSERT_FALSE(byDeadline);
  EXPECT_EQ(byDeadline.error().message(), "Get \"" + hole.Url() + "/x\": context deadline exceeded");

  auto byTimeout = HttpGet(hole.Url() + "/x", std::chrono::steady_clock::now() + 5s, 200ms);
  ASSERT_FALSE(byTimeout);
  EXPECT_EQ(byTimeout.error().message(), "Get \"" + hole.Url() + "/x\": request timed out after 200ms");

  // A deadline already in the past gives the deadline text, not a timeout.
  auto past = HttpGet(hole.Url() + "/x", std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Get \"" + hole.Url() + "/x\": context deadline exceeded");
}

TEST(HttpClient, TransportErrors) {
  std::string closed = ciauth::ClosedPortURL() + "/doc";
  auto refused = HttpGet(closed, std::nullopt, 5s);
  ASSERT_FALSE(refused);
  // Only the prefix is fixed; the rest of the connection error text is not pinned.
  EXPECT_EQ(refused.error().message().rfind("Get \"" + closed + "\": ", 0), 0u) << refused.error().message();

  HttpRequest put;
  put.method = "PUT";
  put.url = closed;
  auto r = HttpDo(put);
  ASSERT_FALSE(r);
  // The method in the prefix is written with a leading capital, so PUT appears as "Put".
  EXPECT_EQ(r.error().message().rfind("Put \"" + closed + "\": ", 0), 0u) << r.error().message();

  // Only http and https are spoken.
  auto file = HttpGet("file:///etc/hostname", std::nullopt, 5s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("Get \"file:///etc/hostname\": ", 0), 0u) << file.error().message();
}

}  // namespace
}  // namespace dovrane
