// What the real server refuses to a CI job running the real `dovrane ci`:
// a job whose claims do not fit the app's trusted publisher (another
// project or project id, a branch, an unprotected or foreign tag, the
// wrong environment, an unprotected ref) gets the documented refusal in the
// command's error; an expired ID token, one for another audience and one
// from an issuer outside ci.issuers are not accepted as credentials, with
// the reason in the server's log only. Nothing is recorded for any of them.
#include <re2/re2.h>

#include <functional>

#include "e2e/deployment.h"

namespace dovrane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kPublish = "POST /api/v1/apps/tool/versions: ";
const std::string kDraft = "POST /api/v1/apps/tool/channels/stable/draft: ";
const std::string k401 = "401 Unauthorized: {\"error\":\"credentials not accepted\"}";
const std::string kNotAllowed = "403 Forbidden: {\"error\":\"forbidden: ci token not allowed: ";

// The "err" of the last "ci token refused" line of the server's log.
std::string LastTokenRefusal(ServeProcess& server) {
  auto lines = server.Lines("ci token refused");
  if (lines.empty()) return "<none>";
  return Json::parse(lines.back(), nullptr, false).value("err", "<no err>");
}

TEST(CIRefusals, TheServerRefusesJobsThatDoNotFitThePublisher) {
  Deployment d("local");
  ASSERT_TRUE(d.Ready());
  WriteFile(d.JobDir() / "tool", "tool bytes");
  const std::string file = (d.JobDir() / "tool").string() + ":linux-amd64:bin";
  // Stable on 1.0.0; 1.1.0 published and waiting to be promoted.
  ProcResult released = d.Job({"release", "--app", "tool", "--version", "1.0.0", "--file", file}, d.TagJob("1.0.0"),
                              "tool.key");
  ASSERT_EQ(released.status, 0) << released.err;
  WriteFile(d.JobDir() / "tool", "tool bytes 1.1.0");
  ProcResult published = d.Job({"publish", "--app", "tool", "--version", "1.1.0", "--file", file},
                               d.TagJob("1.1.0"), "tool.key");
  ASSERT_EQ(published.status, 0) << published.err;
  WriteFile(d.JobDir() / "tool", "tool bytes 1.2.0");
  const int64_t events = d.Count("SELECT count(*) FROM events");

  OidcIssuer stranger;
  const std::string iss = d.Issuer().Url();
  const std::vector<std::string> publish = {"publish", "--app", "tool", "--version", "1.2.0", "--file", file};
  const std::vector<std::string> promote = {"promote", "--app", "tool", "--version", "1.1.0"};
  const std::vector<std::string> resign = {"resign", "--app", "tool"};
  const int64_t now = UnixSeconds(SystemNow());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Json claims;
    std::function<void(Json&)> change;
    std::string err;  // the command's error after "error: "
    std::string logged = "";  // for a refused credential: the start of the server's reason
    const OidcIssuer* signer = nullptr;  // default: the trusted issuer
  };
  const std::vector<Case> cases = {
      {"another project", publish, d.TagJob("1.2.0"), [](Json& c) { c["project_path"] = "else/where"; },
       kPublish + "403 Forbidden: {\"error\":\"forbidden: else/where (" + iss +
           ") is not a trusted publisher of tool\"}"},
      {"another project of a token app", {"publish", "--app", "inhouse", "--version", "1.2.0", "--file", file},
       d.TagJob("1.2.0"), [](Json& c) { c["project_path"] = "else/where"; },
       "POST /api/v1/apps/inhouse/versions: 404 Not Found: {\"error\":\"not found\"}"},
      // The pinned id decides whether the publisher is this project at all.
      {"a project of that path with another id", publish, d.TagJob("1.2.0"),
       [](Json& c) { c["project_id"] = "43"; },
       kPublish + "403 Forbidden: {\"error\":\"forbidden: group/app (" + iss +
           ") is not a trusted publisher of tool\"}"},
      {"a branch pipeline", publish, d.TagJob("1.2.0"),
       [](Json& c) {
         c["ref"] = "main";
         c["ref_type"] = "branch";
       },
       kPublish + kNotAllowed + "ref main is not a tag\"}"},
      {"an unprotected tag", publish, d.TagJob("1.2.0"), [](Json& c) { c["ref_protected"] = "false"; },
       kPublish + kNotAllowed + "tag v1.2.0 is not protected\"}"},
      {"a tag without the prefix", publish, d.TagJob("1.2.0"), [](Json& c) { c["ref"] = "1.2.0"; },
       kPublish + kNotAllowed + "tag 1.2.0 does not start with \\\"v\\\"\"}"},
      {"a tag of another version", publish, d.TagJob("1.2.0"), [](Json& c) { c["ref"] = "v1.3.0"; },
       kPublish + kNotAllowed + "tag v1.3.0 does not name version 1.2.0\"}"},
      {"promoting from another environment", promote, d.TagJob("1.1.0"),
       [](Json& c) { c["environment"] = "production"; },
       kDraft + kNotAllowed + "promoting stable needs a job in the environment \\\"stable\\\"\"}"},
      {"promoting from the re-sign environment", promote, d.TagJob("1.1.0"),
       [](Json& c) { c["environment"] = "stable-resign"; },
       kDraft + kNotAllowed + "promoting stable needs a job in the environment \\\"stable\\\"\"}"},
      {"promoting from an unprotected tag and environment", promote, d.TagJob("1.1.0"),
       [](Json& c) {
         c["ref_protected"] = "false";
         c["environment_protected"] = "false";
       },
       kDraft + kNotAllowed + "promoting stable needs a protected tag or a protected environment \\\"stable\\\"\"}"},
      {"re-signing from another environment", resign, d.ResignJob(), [](Json& c) { c["environment"] = "production"; },
       kDraft + kNotAllowed + "re-signing stable needs a job in the environment \\\"stable-resign\\\"\"}"},
      {"re-signing from an unprotected branch", resign, d.ResignJob(), [](Json& c) { c["ref_protected"] = "false"; },
       kDraft + kNotAllowed + "re-signing stable needs a protected ref\"}"},
      {"an expired ID token", publish, d.TagJob("1.2.0"),
       [now](Json& c) {
         c["iat"] = now - 900;
         c["nbf"] = now - 900;
         c["exp"] = now - 600;
       },
       kPublish + k401, "id token: expired at "},
      {"an ID token for another audience", publish, d.TagJob("1.2.0"),
       [](Json& c) { c["aud"] = "https://elsewhere.example"; }, kPublish + k401,
       "id token: expected audience \"" + d.Base() + "\", got [\"https://elsewhere.example\"]"},
      {"an ID token for another audience, promoting", promote, d.TagJob("1.1.0"),
       // The job's first request is for the signed SHA256SUMS it promotes.
       [](Json& c) { c["aud"] = "https://elsewhere.example"; }, "GET /tool/1.1.0/SHA256SUMS: 401 Unauthorized",
       "id token: expected audience \"" + d.Base() + "\""},
      {"an ID token of an issuer outside ci.issuers", publish, d.TagJob("1.2.0"),
       [&stranger](Json& c) { c["iss"] = stranger.Url(); }, kPublish + k401,
       "ci token not allowed: issuer \"" + stranger.Url() + "\" is not in ci.issuers", &stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = c.claims;
    c.change(claims);
    const OidcIssuer& signer = c.signer ? *c.signer : d.Issuer();
    ProcResult r = d.JobWithToken(c.args, signer.Sign(claims), claims, "tool.key");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("error: " + c.err + "\n")) << r.err;
    if (!c.logged.empty()) EXPECT_TRUE(LastTokenRefusal(d.Server()).starts_with(c.logged)) << LastTokenRefusal(d.Server());
  }

  // Nothing was recorded, no upload left behind, and the issuer outside
  // the list was never asked for its keys.
  EXPECT_EQ(d.Count("SELECT count(*) FROM events"), events);
  EXPECT_EQ(d.Count("SELECT count(*) FROM versions"), 2);
  EXPECT_EQ(d.Rows("SELECT v.version, c.serial FROM channels c JOIN versions v ON v.id = c.version_id", 2),
            (std::vector<std::vector<std::string>>{{"1.0.0", "1"}}));
  EXPECT_TRUE(fs::is_empty(d.Spool()));
  EXPECT_EQ(stranger.Requests(), 0);
}

}  // namespace
}  // namespace dovrane::testing
