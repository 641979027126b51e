#include "server/router.h"

#include <gtest/gtest.h>

#include "protocol/http_error.h"

namespace dovrane::server {
namespace {

// A router shaped like the server's: static API paths, parameters, and the
// catch-all file routes below them.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add({"GET"}, "/", "root");
    add({"GET"}, "/healthz", "health");
    add({"GET"}, "/keys.json", "keys");
    add({"GET", "POST"}, "/api/v1/apps", "apps");
    add({"GET"}, "/api/v1/apps/:app", "app");
    add({"POST"}, "/api/v1/apps/:app/versions", "publish");
    add({"GET"}, "/api/v1/apps/:app/channels/:channel", "channel");
    add({"PUT"}, "/api/v1/apps/:app/channels/:channel/manifest", "manifest");
    add({"GET"}, "/a/b/c", "abc");
    add({"GET"}, "/a/:x/d", "axd");
    add({"GET", "HEAD"}, "/:app", "appPage");
    add({"GET", "HEAD"}, "/:app/*", "appPath");
  }

  void add(std::initializer_list<std::string_view> methods, std::string_view pattern,
           std::string name) {
    r.Add(methods, pattern, [name](Request& req, Response& res) -> Status {
      std::string body = name;
      for (const PathParam& p : req.Params()) body += " " + p.name + "=" + p.value + (p.asWritten ? " (as written)" : "");
      res.Text(200, "text/plain", body);
      return Ok();
    });
  }

  Router r;
};

struct RouteCase {
  std::string method, rawPath;
  int status;
  std::string body;   // route name and parameters, for 200
  std::string allow;  // for 405 and OPTIONS
};

TEST_F(RouterTest, PicksRoutesByPreferenceWithBacktracking) {
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/healthz", 200, "health", ""},
      {"GET", "/keys.json", 200, "keys", ""},
      {"GET", "/api/v1/apps", 200, "apps", ""},
      {"POST", "/api/v1/apps", 200, "apps", ""},
      {"GET", "/api/v1/apps/tool", 200, "app app=tool", ""},
      {"POST", "/api/v1/apps/tool/versions", 200, "publish app=tool", ""},
      {"GET", "/api/v1/apps/tool/channels/stable", 200, "channel app=tool channel=stable", ""},
      {"PUT", "/api/v1/apps/tool/channels/beta/manifest", 200, "manifest app=tool channel=beta", ""},
      // Static wins over the parameter, the parameter over the catch-all.
      {"GET", "/a/b/c", 200, "abc", ""},
      // A dead end on the static branch falls back to the parameter...
      {"GET", "/a/b/d", 200, "axd x=b", ""},
      // ...and a dead end there to the catch-all.
      {"GET", "/a/b/e", 200, "appPath app=a *=b/e", ""},
      {"GET", "/tool", 200, "appPage app=tool", ""},
      {"HEAD", "/tool", 200, "appPage app=tool", ""},
      {"GET", "/tool/", 200, "appPath app=tool *=", ""},
      {"GET", "/tool/1.2.3/tool_linux.tar.gz", 200, "appPath app=tool *=1.2.3/tool_linux.tar.gz", ""},
      // A path found only for other methods on the preferred branch still
      // reaches a route of this method further down.
      {"GET", "/api/v1/apps/tool/versions", 200, "appPath app=api *=v1/apps/tool/versions", ""},
      // Parameters are decoded after matching: an escaped slash stays in its segment.
      {"GET", "/api/v1/apps/a%2Fb", 200, "app app=a/b", ""},
      {"GET", "/my%20app", 200, "appPage app=my app", ""},
      // A stray "%" routes as written, marked so, for the route to answer.
      {"GET", "/api/v1/apps/a%zz", 200, "app app=a%zz (as written)", ""},
      {"GET", "/my%g2app/1%25/x%", 200, "appPath app=my%g2app (as written) *=1%25/x% (as written)", ""},
      {"GET", "/my%25app/a%2Fb", 200, "appPath app=my%app *=a/b", ""},
      {"DELETE", "/api/v1/apps", 405, "", "OPTIONS, GET, POST"},
      {"DELETE", "/tool/x", 405, "", "OPTIONS, GET, HEAD"},
      {"PUT", "/healthz", 405, "", "OPTIONS, GET"},
      {"OPTIONS", "/api/v1/apps", 204, "", "OPTIONS, GET, POST"},
      {"OPTIONS", "/tool/x", 204, "", "OPTIONS, GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rawPath);
    Request req;
    req.method = c.method;
    req.rawPath = c.rawPath;
    Response res;
    Status st = r.Serve(req, res);
    if (c.status == 405) {
      ASSERT_FALSE(st);
      EXPECT_EQ(HTTPCode(st.error()), 405);
      EXPECT_EQ(st.error().message(), "Method Not Allowed");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(res.Status(), c.status);
      EXPECT_EQ(res.TextBody(), c.body);
    }
    EXPECT_EQ(std::string(res.Header().Get("Allow")), c.allow);
  }
}

TEST(Router, UnknownPathIsNotFound) {
  Router r;
  r.Add("GET", "/healthz", [](Request&, Response&) { return Ok(); });
  r.Add("GET", "/api/v1/apps/:app", [](Request&, Response&) { return Ok(); });
  r.Add("GET", "/files/:app/*", [](Request&, Response&) { return Ok(); });
  for (std::string path : {"/", "/nope", "/healthz/", "/api/v1/apps", "/api/v1/apps/x/y", "/files/x"}) {
    SCOPED_TRACE(path);
    for (std::string method : {"GET", "OPTIONS", "DELETE"}) {
      Request req;
      req.method = method;
      req.rawPath = path;
      Response res;
      Status st = r.Serve(req, res);
      ASSERT_FALSE(st);
      EXPECT_EQ(HTTPCode(st.error()), 404);
      EXPECT_EQ(st.error().message(), "Not Found");
      EXPECT_FALSE(res.Header().Has("Allow"));
    }
  }
}

TEST(Router, LaterRegistrationReplacesAndRejectsBadPatterns) {
  Router r;
  r.Add("GET", "/x", [](Request&, Response& res) { res.Text(200, "t", "one"); return Ok(); });
  r.Add("GET", "/x", [](Request&, Response& res) { res.Text(200, "t", "two"); return Ok(); });
  Request req;
  req.method = "GET";
  req.rawPath = "/x";
  Response res;
  ASSERT_TRUE(r.Serve(req, res));
  EXPECT_EQ(res.TextBody(), "two");
  EXPECT_THROW(r.Add("GET", "x", nullptr), std::invalid_argument);
  EXPECT_THROW(r.Add("GET", "/*/x", nullptr), std::invalid_argument);
}

TEST_F(RouterTest, BodyLimitsGoWithTheMatchedRoute) {
  r.DefaultLimit(100);
  // Given before the handler was registered and under other parameter names.
  r.Limit("POST", "/api/v1/apps/:slug/versions", 5000);
  add({"POST"}, "/api/v1/apps/:app/versions", "publish again");
  struct Case {
    std::string method, path;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/apps/a/versions", 5000},
      {"POST", "/api/v1/apps/my%20app/versions", 5000},
      {"GET", "/api/v1/apps/a/versions", 100},   // no route for the method
      {"PUT", "/api/v1/apps/a/channels/c/manifest", 100},
      {"POST", "/api/v1/apps/a/b/versions", 100},  // no such route
      {"POST", "/api/v1/apps", 100},
      {"GET", "/tool/api/v1/apps/a/versions", 100},  // the catch-all's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.Find(c.method, c.path).bodyLimit, c.limit);
  }
}

}  // namespace
}  // namespace dovrane::server
