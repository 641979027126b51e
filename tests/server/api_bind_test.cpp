// The JSON API's routing layer: path and query parameters and request
// bodies bound by an operation's declaration, with the exact refusals.
#include <gtest/gtest.h>

#include "server/api.h"
#include "server/api_operations.h"
#include "protocol/http_error.h"
#include "server/router.h"
#include "service/errors.h"
#include "util/stream.h"

namespace dovrane::server::api {
namespace {

// Builds a GET request whose decoded path is simply a copy of the raw path, so percent escapes
// such as %20 or %zz reach the binder undecoded; routeAndBind later overwrites the method with the
// operation's own.
Request make(std::string rawPath, std::string rawQuery = "") {
  Request r;
  r.method = "GET";
  r.rawPath = std::move(rawPath);
  r.path = r.rawPath;
  r.rawQuery = std::move(rawQuery);
  return r;
}

// An empty contentType adds no Content-Type header at all, which the "no type" and multipart cases
// rely on; declared=false sets contentLength to -1 so the body's length is unknown, e.g. a 3-byte
// body gives 3 when declared and -1 otherwise.
Request withBody(std::string rawPath, std::string contentType, std::string body, bool declared = true) {
  Request r = make(std::move(rawPath));
  r.method = "POST";
  if (!contentType.empty()) r.headers.Add("Content-Type", std::move(contentType));
  r.contentLength = declared ? static_cast<int64_t>(body.size()) : -1;
  r.SetBody(std::make_unique<StringReader>(std::move(body)));
  return r;
}

// Binds req as the server does: routed by the operation's method and
// pattern, so that the path parameters are the router's.
Result<Call> routeAndBind(const Operation& op, Request& req) {
  // A fresh router holding only this operation's route, so a request that does not match the
  // pattern is never bound.
  Router router;
  // Stays empty unless the handler runs; it is filled inside the handler because the path
  // parameters exist only once the router has matched.
  std::optional<Result<Call>> bound;
  router.Add(op.method, op.pattern, [&](Request& r, Response&) -> Status {
    bound.emplace(Bind(op, r));
    return Ok();
  });
  // Takes the operation's verb rather than the request's, so a body built by withBody as POST
  // still reaches a PUT or GET route.
  req.method = std::string(op.method);
  Response res;
  Status routed = router.Serve(req, res);
  EXPECT_TRUE(routed && bound) << "the operation's route did not take " << req.rawPath;
  // Gives the caller a failed Result instead of dereferencing an empty optional, after the
  // expectation above has already reported the miss.
  if (!bound) return Fail(Error("not routed"));
  return std::move(*bound);
}

// Status and message of a refusal as the error handler would answer it.
std::pair<int, std::string> refusal(const Error& e) {
  // Errors marked service::kInvalid answer 400 whatever HTTPCode would give; every other error
  // takes its status from HTTPCode.
  if (e.Is(service::kInvalid)) return {400, e.message()};
  return {HTTPCode(e), e.message()};
}

// Every case must be refused with status 400 and exactly this message; only the first failing
// check in the operation's order is reported.
TEST(APIBind, ParameterRefusals) {
  struct Case {
    std::string name;
    const Operation& op;
    std::string path, query;
    std::string message;  // always 400
  };
  // In "query parameters bind in table order", current_code=x would also fail as an integer, yet
  // app is named, so the declared order decides and not the query string's; the out-of-range value
  // has 20 digits, one more than the largest int64.
  const Case cases[] = {
      {"empty path parameter", kGetApp, "/api/v1/apps/", "",
       "Invalid format for parameter app: parameter 'app' is empty, can't bind its value"},
      {"bad escape in a path parameter", kGetApp, "/api/v1/apps/a%zz", "",
       "Invalid format for parameter app: error unescaping path parameter 'app': invalid URL escape \"%zz\""},
      {"the second path parameter is empty", kYankVersion, "/api/v1/apps/demo/versions//yank", "",
       "Invalid format for parameter version: parameter 'version' is empty, can't bind its value"},
      {"path parameters bind in path order", kYankVersion, "/api/v1/apps//versions//yank", "",
       "Invalid format for parameter app: parameter 'app' is empty, can't bind its value"},
      {"boolean that is none", kGetApp, "/api/v1/apps/x", "yanked=maybe",
       "Invalid format for parameter yanked: error binding string parameter: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {"boolean without a value", kGetApp, "/api/v1/apps/x", "yanked",
       "Invalid format for parameter yanked: error binding string parameter: strconv.ParseBool: parsing \"\": "
       "invalid syntax"},
      {"boolean given twice", kGetApp, "/api/v1/apps/x", "yanked=1&yanked=1",
       "Invalid format for parameter yanked: multiple values for single value parameter 'yanked'"},
      {"required query parameter missing", kCheckUpdate, "/api/v1/check", "channel=stable",
       "Invalid format for parameter app: query parameter 'app' is required"},
      {"repeated query parameter", kCheckUpdate, "/api/v1/check", "app=x&app=y",
       "Invalid format for parameter app: multiple values for single value parameter 'app'"},
      {"query parameters bind in table order", kCheckUpdate, "/api/v1/check",
       "current_code=x&app=a&app=b",
       "Invalid format for parameter app: multiple values for single value parameter 'app'"},
      {"integer that is none", kCheckUpdate, "/api/v1/check", "app=x&current_code=12a",
       "Invalid format for parameter current_code: error binding string parameter: strconv.ParseInt: parsing "
       "\"12a\": invalid syntax"},
      {"integer out of range", kCheckUpdate, "/api/v1/check", "app=x&current_code=99999999999999999999",
       "Invalid format for parameter current_code: error binding string parameter: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = make(c.path, c.query);
    auto call = routeAndBind(c.op, req);
    // An ASSERT inside this loop returns from the whole test, so the cases after a wrongly bound
    // one are not run.
    ASSERT_FALSE(call);
    EXPECT_EQ(refusal(call.error()), std::make_pair(400, c.message));
  }
}

TEST(APIBind, BooleansAndDecodedValues) {
  // Each of the six spellings must bind to true, and the loop below checks the matching six for
  // false.
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    Request req = make("/api/v1/apps/x", "yanked=" + yes);
    auto call = routeAndBind(kGetApp, req);
    ASSERT_TRUE(call) << yes << ": " << call.error().message();
    EXPECT_EQ(call->Bool("yanked"), true) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    Request req = make("/api/v1/apps/x", "yanked=" + no);
    auto call = routeAndBind(kGetApp, req);
    ASSERT_TRUE(call) << no;
    EXPECT_EQ(call->Bool("yanked"), false) << no;
  }
  // Query parameters the operation does not declare are ignored even when repeated, and an
  // undeclared boolean binds to nullopt, not false.
  Request absent = make("/api/v1/apps/x", "other=1&other=2");
  auto none = routeAndBind(kGetApp, absent);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Bool("yanked"), std::nullopt);

  // The path segment my%20app must decode to "my app"; the query on this request is reused below
  // against kCheckUpdate.
  Request req = make("/api/v1/apps/my%20app", "app=a+b%26c&channel=&current_code=-7&format=apk");
  auto path = routeAndBind(kGetApp, req);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Path("app"), "my app");
  // The same raw query bound by the check operation: '+' becomes a space and %26 an ampersand, so
  // a+b%26c reads "a b&c", and current_code=-7 shows that negative integers bind.
  Request checkReq = make("/api/v1/check", req.rawQuery);
  auto check = routeAndBind(kCheckUpdate, checkReq);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Text("app"), "a b&c");
  EXPECT_EQ(check->Text("channel"), "");  // present and empty
  // No parameter of that name is declared, so the lookup yields nullopt rather than an empty
  // string.
  EXPECT_EQ(check->Text("current"), std::nullopt);
  EXPECT_EQ(check->Int("current_code"), -7);
  EXPECT_EQ(check->Text("format"), "apk");
}

TEST(APIBind, JSONBodies) {
  struct Case {
    std::string name;
    const Operation& op;
    std::string contentType, body;
    bool declared;
    int status;           // 0: bound
    std::string message;  // the refusal, or the bound field
  };
  // Both path parameters are non-empty, so only the body can decide whether binding succeeds.
  const std::string yank = "/api/v1/apps/a/versions/1.0.0/yank";
  // Later members overwrite earlier ones, including case-folded names, so "Reason" wins over
  // "reason", while a null leaves the earlier value; text/plain is accepted only when the declared
  // length is zero.
  const Case cases[] = {
      {"a reason", kYankVersion, "application/json", R"({"reason":"broken"})", true, 0, "broken"},
      {"charset parameter", kYankVersion, "application/json; charset=utf-8", R"({"reason":"x"})", true, 0, "x"},
      {"member name in another case", kYankVersion, "application/json", R"({"REASON":"loud"})", true, 0, "loud"},
      {"each member fills its field in turn, folded names too", kYankVersion, "application/json",
       R"({"reason":"exact","Reason":"folded"})", true, 0, "folded"},
      {"unknown members and a null", kYankVersion, "application/json",
       R"({"why":1,"reason":"kept","reason":null})", true, 0, "kept"},
      {"what follows the value is not read", kYankVersion, "application/json", R"({"reason":"a"} trailing)", true,
       0, "a"},
      {"declared empty binds nothing", kYankVersion, "text/plain", "", true, 0, "<absent>"},
      {"unknown type", kYankVersion, "text/plain", R"({"reason":"x"})", true, 415, "Unsupported Media Type"},
      {"no type", kYankVersion, "", R"({"reason":"x"})", true, 415, "Unsupported Media Type"},
      {"form body", kYankVersion, "application/x-www-form-urlencoded", "reason=x", true, 415,
       "Unsupported Media Type"},
      {"wrong type of member", kYankVersion, "application/json", R"({"x":[1], "reason": 12})", true, 400,
       "Unmarshal type error: expected=string, got=number, field=reason, offset=22"},
      {"not an object", kYankVersion, "application/json", R"(["reason"])", true, 400,
       "Unmarshal type error: expected=object, got=array, field=, offset=10"},
      {"empty without a declared length", kYankVersion, "application/json", "  \n", false, 400, "EOF"},
      {"empty draft without a declared length", kDraftManifest, "application/json", "", false, 0, "<absent>"},
      {"draft with a version", kDraftManifest, "application/json", R"({"version":"1.2.3"})", false, 0, "1.2.3"},
      // Nesting is bounded (64 levels, the object itself counted) before
      // anything else is judged.
      {"nested to the limit", kYankVersion, "application/json",
       R"({"x":)" + std::string(63, '[') + std::string(63, ']') + R"(,"reason":"deep"})", true, 0, "deep"},
      {"nested past the limit", kYankVersion, "application/json", R"({"reason":)" + std::string(64, '['), true,
       400, "json: nested too deeply: more than 64 levels of arrays and objects"},
      {"a body of [", kYankVersion, "application/json", std::string(60000, '['), true, 400,
       "json: nested too deeply: more than 64 levels of arrays and objects"},
  };
  // Each case goes through the same route-and-bind path; a status of 0 expects success and
  // compares the first declared field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the draft operation needs its own path; every other case uses the yank route.
    Request req = withBody(c.op.id == kDraftManifest.id ? "/api/v1/apps/a/channels/stable/draft" : yank,
                           c.contentType, c.body, c.declared);
    auto call = routeAndBind(c.op, req);
    if (c.status != 0) {
      ASSERT_FALSE(call);
      EXPECT_EQ(refusal(call.error()), std::make_pair(c.status, c.message));
      continue;
    }
    ASSERT_TRUE(call) << call.error().message();
    // value_or turns an unbound field into "<absent>" so that empty bodies can be compared with
    // the same table column.
    EXPECT_EQ(call->Field(c.op.fields.front()).value_or("<absent>"), c.message);
  }

  // A misspelled literal is a syntax error; only the message's start is checked because the offset
  // follows it.
  Request bad = withBody(yank, "application/json", R"({"reason": tru})");
  auto syntax = routeAndBind(kYankVersion, bad);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(HTTPCode(syntax.error()), 400);
  EXPECT_TRUE(syntax.error().message().starts_with("Syntax error: offset=")) << syntax.error().message();
}

// A JSON type, a multipart type without a boundary and a missing type are all refused as invalid
// with the "invalid: form: " prefix.
TEST(APIBind, MultipartNeedsABoundary) {
  for (std::string type : {"application/json", "multipart/form-data", ""}) {
    SCOPED_TRACE(type);
    // With boundary x, this body is just the closing delimiter, a form with no parts.
    Request req = withBody("/api/v1/apps/a/versions", type, "--x--\r\n");
    auto call = routeAndBind(kPublishVersion, req);
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().Is(service::kInvalid));
    EXPECT_TRUE(call.error().message().starts_with("invalid: form: ")) << call.error().message();
  }
  // The same body binds once the boundary is named.
  Request req = withBody("/api/v1/apps/a/versions", "multipart/form-data; boundary=x", "--x--\r\n");
  auto call = routeAndBind(kPublishVersion, req);
  ASSERT_TRUE(call) << call.error().message();
  // The closing delimiter comes first, so the first read succeeds but holds no part.
  auto part = call->Form().NextPart();
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);
}

}  // namespace
}  // namespace dovrane::server::api
