// The channel routes of the JSON API as a caller meets them before the
// service runs: parameter and body refusals, and a manifest that is not
// Base64. (Answers that need a service are covered end to end.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "util/stream.h"

namespace dovrane::server {
namespace {

using testing::Answer;
using testing::Harness;

// Each case uses a fresh harness and sends the admin bearer token, so credentials are never the
// reason for a refusal; the status and the body's "error" member are both checked.
TEST(APIChannels, RefusedBeforeTheServiceRuns) {
  struct Case {
    std::string name, method, target, contentType, body;
    int status;
    std::string error;  // the "error" member, or its start when it ends with "..."
  };
  const std::string promote = "/api/v1/apps/demo/channels/stable";
  const Case cases[] = {
      {"check without app", "GET", "/api/v1/check", "", "", 400,
       "Invalid format for parameter app: query parameter 'app' is required"},
      {"check with app twice", "GET", "/api/v1/check?app=x&app=y", "", "", 400,
       "Invalid format for parameter app: multiple values for single value parameter 'app'"},
      {"check with channel twice", "GET", "/api/v1/check?app=x&channel=a&channel=b", "", "", 400,
       "Invalid format for parameter channel: multiple values for single value parameter 'channel'"},
      {"check with a versionCode that is no number", "GET", "/api/v1/check?app=x&current_code=12a", "", "", 400,
       "Invalid format for parameter current_code: error binding string parameter: ..."},
      {"draft for an empty channel", "POST", "/api/v1/apps/demo/channels//draft", "", "", 400,
       "Invalid format for parameter channel: parameter 'channel' is empty, can't bind its value"},
      {"draft with a body that is not JSON", "POST", "/api/v1/apps/demo/channels/stable/draft", "text/plain",
       "version=1.0.0", 415, "Unsupported Media Type"},
      {"draft with a version that is no text", "POST", "/api/v1/apps/demo/channels/stable/draft",
       "application/json", R"({"version":1})", 400, "Unmarshal type error: ..."},
      {"promote with a bad escape in the app", "PUT", "/api/v1/apps/d%zz/channels/stable", "application/json",
       R"({"manifest":"","signature":""})", 400,
       "Invalid format for parameter app: error unescaping path parameter 'app': ..."},
      {"promote with a manifest that is not Base64", "PUT", promote, "application/json",
       R"({"manifest":"not base64!","signature":"x"})", 400,
       "invalid: manifest is not Base64 text: illegal base64 data at input byte 3"},
      {"promote with a manifest cut short", "PUT", promote, "application/json",
       R"({"manifest":"eyJhIjo","signature":"x"})", 400, "invalid: manifest is not Base64 text: ..."},
      {"promote with malformed JSON", "PUT", promote, "application/json", R"({"manifest":)", 400,
       "Syntax error: ..."},
      {"promote with the wrong verb", "POST", promote, "application/json", "{}", 405, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Build();
    // Harness::Make receives the whole target, so the code below splits it at '?' into the raw
    // path and the raw query, setting the decoded path equal to the raw path.
    Request r = Harness::Make(c.method, c.target);
    if (auto q = c.target.find('?'); q != std::string::npos) {
      r.path = r.rawPath = c.target.substr(0, q);
      r.rawQuery = c.target.substr(q + 1);
    }
    r.headers.Add("Authorization", std::string("Bearer ") + Harness::kAdminToken);
    if (!c.contentType.empty()) r.headers.Add("Content-Type", c.contentType);
    // The length is declared even for an empty body, so an empty body counts as known to be empty.
    r.contentLength = static_cast<int64_t>(c.body.size());
    r.SetBody(std::make_unique<StringReader>(c.body));
    Answer a = h.Do(r);
    EXPECT_EQ(a.status, c.status) << a.body;
    // With exceptions disabled, a body that is not JSON parses to a discarded value, so the
    // assertion below fails instead of the parser throwing.
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << a.body;
    std::string got = j["error"];
    // A trailing "..." turns the expectation into a prefix match, and a bare "..." as in the
    // wrong-verb case accepts any error text.
    if (c.error.ends_with("...")) {
      std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_TRUE(got.starts_with(head)) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

}  // namespace
}  // namespace dovrane::server
