// Trusted publishers: keeping them, and matching CI jobs against them.
#include "access_fixture.h"
#include "support/service_probe.h"

namespace dovrane::testing {
namespace {

using service::Service;
using namespace std::chrono_literals;

// The issuer carried by every releaseJob claim and the default issuer of Add. SetUp configures it,
// so claims and publishers built from it pass the issuer list.
constexpr const char* kIssuer = "https://gitlab.com";

// A job on a protected release tag of group/project (id 42).
ciauth::Claims releaseJob(std::string ref = "v1.2.3") {
  ciauth::Claims c;
  c.Issuer = kIssuer;
  c.ProjectPath = "group/project";
  c.ProjectID = "42";
  // Callers pass "main" here and then set RefType to "branch" themselves, because the ref name and
  // its type are kept as separate claims.
  c.Ref = std::move(ref);
  c.RefType = "tag";
  c.RefProtected = "true";
  c.JobID = "7";
  return c;
}

// Builds an Actor with only its CI claims set. The tests use it to stand for a CI job, as opposed
// to Admin() or TokenActor.
service::Actor ci(ciauth::Claims c) { return service::Actor{.CI = std::move(c)}; }

class PublishersTest : public ServiceFixture {
 protected:
  void SetUp() override {
    cfg_.ci.issuers = {"https://gitlab.com", "https://git.example.org/ "};
    // The issuer list is filled in before Start so that the started service is built with it.
    Start();
    AddApp("pub");
    // The only difference between the two apps is this second argument. With it, a stranger's job
    // gets "not found" on secret, while on pub the same job gets a forbidden message that names
    // the job.
    AddApp("secret", "token");
    for (const char* slug : {"pub", "secret"}) {
      // The prefix "v" matches releaseJob's tag v1.2.3 and the "v" passed to every TagCheck below.
      ASSERT_TRUE(svc_->Apps().Save(Admin(), slug, {.TagPrefix = "v"}));
    }
  }
  // The defaults mirror releaseJob (group/project, id 42, kIssuer), so Add("pub") alone trusts
  // that job. A refused add records a test failure and returns an empty Publisher so the test can
  // carry on.
  models::Publisher Add(std::string app, std::string project = "group/project",
                        std::string id = "42", std::string issuer = kIssuer) {
    auto p = svc_->Publishers().Add(Admin(), service::PublisherInput{.App = app,
                                                           .Provider = "gitlab",
                                                           .Issuer = issuer,
                                                           .GitLabProject = project,
                                                           .GitLabProjectID = id});
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : models::Publisher{};
  }
  // The app is read as Admin, and the check then runs through ServiceProbe on the main connection
  // db_. Any refusal therefore comes from the claim check rather than from the lookup.
  Status Allows(const std::string& slug, const service::Actor& actor,
                const service::CICheck& check) {
    auto app = svc_->Apps().Get(Admin(), slug);
    if (!app) return Fail(app.error());
    return ServiceProbe::ciAllows(*svc_, *db_, actor, *app, check);
  }
  // Collapses the outcome to "allowed" or the error text. It also requires that the error no
  // longer matches ciauth::ErrNotAllowed, so the service must rewrap the rules' error before
  // returning it.
  std::string Refusal(const std::string& slug, const service::Actor& actor,
                      const service::CICheck& check) {
    Status st = Allows(slug, actor, check);
    if (st) return "allowed";
    EXPECT_FALSE(st.error().Is(ciauth::ErrNotAllowed)) << "the claim rules' kind leaked";
    return st.error().message();
  }
};

TEST_F(PublishersTest, ChecksAreBoundToTheirActAndRefusalsBecomeForbidden) {
  Add("pub");
  // A branch job on main, which any TagCheck must refuse.
  ciauth::Claims branch = releaseJob("main");
  branch.RefType = "branch";
  // A tag job in the environment "stable", the only environment PromoteCheck("stable") accepts.
  ciauth::Claims stableEnv = releaseJob();
  stableEnv.Environment = "stable";
  // A branch job in "stable-resign". ResignCheck("stable") accepts it, but PromoteCheck("stable")
  // does not, so a -resign environment never grants promotion.
  ciauth::Claims resignEnv = releaseJob("main");
  resignEnv.RefType = "branch";
  resignEnv.Environment = "stable-resign";

  struct Case {
    const char* name;
    ciauth::Claims job;
    service::CICheck check;
    std::string want;
  };
  // Every refusal is "forbidden: ci token not allowed: " followed by the rule's reason. The
  // empty-prefix case shows that TagCheck("") refuses rather than matching every tag.
  const Case cases[] = {
      {"tag", releaseJob(), service::TagCheck("v"), "allowed"},
      {"release", releaseJob(), service::ReleaseCheck("v", "1.2.3"), "allowed"},
      {"release of another version", releaseJob(), service::ReleaseCheck("v", "1.2.4"),
       "forbidden: ci token not allowed: tag v1.2.3 does not name version 1.2.4"},
      {"branch publish", branch, service::TagCheck("v"),
       "forbidden: ci token not allowed: ref main is not a tag"},
      {"empty prefix", releaseJob(), service::TagCheck(""),
       "forbidden: ci token not allowed: tag v1.2.3 does not start with \"\""},
      {"promote", stableEnv, service::PromoteCheck("stable"), "allowed"},
      {"promote other channel", stableEnv, service::PromoteCheck("beta"),
       "forbidden: ci token not allowed: promoting beta needs a job in the environment \"beta\""},
      {"resign from -resign", resignEnv, service::ResignCheck("stable"), "allowed"},
      {"promote from -resign", resignEnv, service::PromoteCheck("stable"),
       "forbidden: ci token not allowed: promoting stable needs a job in the environment "
       "\"stable\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal("pub", ci(c.job), c.check), c.want);
  }
}

// The same stranger gets two different answers. pub names the job's project and issuer in its
// forbidden message, while secret answers "not found" and so does not show that it exists.
TEST_F(PublishersTest, AJobOutsideThePublishersIsRefusedOrHidden) {
  Add("pub");
  Add("secret");
  // A second secret publisher for another project and id, so that a set of several rows still
  // matches nothing for the stranger.
  Add("secret", "group/other", "43");
  ciauth::Claims stranger = releaseJob();
  stranger.ProjectPath = "else/where";
  const std::pair<std::string, std::string> cases[] = {
      {"pub", "forbidden: else/where (https://gitlab.com) is not a trusted publisher of pub"},
      {"secret", "not found"},
  };
  for (const auto& [slug, want] : cases) {
    Status st = Allows(slug, ci(stranger), service::TagCheck("v"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
  // Another app's publishers do not count, and neither does another issuer.
  AddApp("lonely");
  EXPECT_EQ(Refusal("lonely", ci(releaseJob()), service::TagCheck("v")),
            "forbidden: group/project (https://gitlab.com) is not a trusted publisher of lonely");
  ciauth::Claims otherIssuer = releaseJob();
  // This issuer is configured (without its trailing slash), so it passes the list, but no secret
  // publisher carries it.
  otherIssuer.Issuer = "https://git.example.org";
  EXPECT_EQ(Refusal("secret", ci(otherIssuer), service::TagCheck("v")), "not found");
  // Actors without claims never pass.
  for (const auto& actor : {Admin(), TokenActor("admin"), service::Actor{}})
    EXPECT_EQ(Refusal("pub", actor, service::TagCheck("v")), "forbidden");
}

TEST_F(PublishersTest, OneAllowingPublisherIsEnoughWhateverTheOrder) {
  // Both rows name the project; the first pins another project id.
  Add("pub", "group/project", "999");
  Add("pub", "group/project", "42");
  // secret has the same two rows in the opposite order. Both apps must allow the job, so a failing
  // row does not end the search.
  Add("secret", "group/project", "42");
  Add("secret", "group/project", "999");
  for (const char* slug : {"pub", "secret"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(Refusal(slug, ci(releaseJob()), service::TagCheck("v")), "allowed");
  }
  // With only the pinning row, no publisher is the job's project.
  AddApp("pinned");
  // With only the row pinning 999, the matching path alone is not enough: the refusal says no
  // publisher is the job's project.
  Add("pinned", "group/project", "999");
  EXPECT_EQ(Refusal("pinned", ci(releaseJob()), service::TagCheck("v")),
            "forbidden: group/project (https://gitlab.com) is not a trusted publisher of pinned");
}

TEST_F(PublishersTest, IssuersMatchWithOrWithoutTrailingSlash) {
  models::Publisher slash = Add("pub", "group/project", "42", "https://gitlab.com/ ");
  EXPECT_EQ(slash.Issuer, "https://gitlab.com");
  // A row written before issuers were normalized on the way in.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO publishers (app, provider, issuer, gitlab_project, gitlab_project_id, "
      "created_at) VALUES ('secret', 'gitlab', 'https://gitlab.com/', 'group/project', '42', ?)",
      {now_}));
  // pub holds the trimmed row, and secret holds the raw row inserted above with its slash. Both
  // allow the job, so stored issuers are also normalized when matched.
  for (const char* slug : {"pub", "secret"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(Refusal(slug, ci(releaseJob()), service::TagCheck("v")), "allowed");
  }
  // A configured issuer with a trailing slash accepts publishers without it.
  models::Publisher own = Add("pub", "team/app", "5", "https://git.example.org");
  EXPECT_EQ(own.Issuer, "https://git.example.org");
}

// The check is passed tx, not db_, so it must run on whatever connection it is handed while the
// caller's transaction is open.
TEST_F(PublishersTest, WorksInsideTheCallersTransaction) {
  Add("pub");
  auto app = svc_->Apps().Get(Admin(), "pub");
  ASSERT_TRUE(app);
  Status st = db_->Tx([&](db::Conn& tx) -> Status {
    return ServiceProbe::ciAllows(*svc_, tx, ci(releaseJob()), *app, service::ReleaseCheck("v", "1.2.3"));
  });
  EXPECT_TRUE(st) << st.error().message();
}

// The cases fix the order of checks. The actor's rights come first, then the app ("nope" is "not
// found" despite its bad provider), then the provider, then the project, then the id.
TEST_F(PublishersTest, AddChecksInOrderAndStoresNothingOnRefusal) {
  struct Case {
    const char* name;
    service::Actor actor;
    service::PublisherInput p;
    std::string want;
  };
  auto pub = [](std::string app, std::string provider, std::string issuer, std::string project,
                std::string id) {
    return service::PublisherInput{.App = app, .Provider = provider, .Issuer = issuer,
                             .GitLabProject = project, .GitLabProjectID = id};
  };
  // Suffix shared by every project-id refusal, pointing to where the numeric id can be found.
  const std::string idMsg = ": the project's numeric id (Settings \u2192 General)";
  const Case cases[] = {
      {"publish token", TokenActor("publish", "pub"), pub("pub", "gitlab", kIssuer, "g/p", "1"),
       "forbidden"},
      {"ci job", ci(releaseJob()), pub("pub", "gitlab", kIssuer, "g/p", "1"), "forbidden"},
      {"unknown app before anything else", Admin(), pub("nope", "github", "", "", ""),
       "not found"},
      {"provider before project", Admin(), pub("pub", "github", kIssuer, "p", "1"),
       "invalid: provider \"github\": gitlab"},
      {"provider case", Admin(), pub("pub", "GitLab", kIssuer, "g/p", "1"),
       "invalid: provider \"GitLab\": gitlab"},
      {"project without group", Admin(), pub("pub", "gitlab", kIssuer, "project", "1"),
       "invalid: GitLab project \"project\": group/project"},
      {"trailing slash", Admin(), pub("pub", "gitlab", kIssuer, "group/", "1"),
       "invalid: GitLab project \"group/\": group/project"},
      {"empty segment", Admin(), pub("pub", "gitlab", kIssuer, "group//p", "1"),
       "invalid: GitLab project \"group//p\": group/project"},
      {"space", Admin(), pub("pub", "gitlab", kIssuer, "gr oup/p", "1"),
       "invalid: GitLab project \"gr oup/p\": group/project"},
      {"project before id", Admin(), pub("pub", "gitlab", kIssuer, "", ""),
       "invalid: GitLab project \"\": group/project"},
      {"empty id", Admin(), pub("pub", "gitlab", kIssuer, "g/p", ""),
       "invalid: GitLab project id \"\"" + idMsg},
      {"id not a number", Admin(), pub("pub", "gitlab", kIssuer, "g/p", "12x"),
       "invalid: GitLab project id \"12x\"" + idMsg},
      {"id out of range", Admin(), pub("pub", "gitlab", kIssuer, "g/p", "99999999999999999999"),
       "invalid: GitLab project id \"99999999999999999999\"" + idMsg},
      {"issuer outside the list", Admin(),
       pub("pub", "gitlab", "https://gitlab.example.com/", "g/p", "1"),
       "invalid: issuer https://gitlab.example.com is not in ci.issuers; tokens from it would be "
       "refused"},
  };
  // Taken after SetUp's own events. Refused adds must leave the count unchanged.
  const int64_t events = Count("events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->Publishers().Add(c.actor, c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Count("publishers"), 0);
  EXPECT_EQ(Count("events"), events);
}

TEST_F(PublishersTest, AddListRemove) {
  models::Publisher first = Add("pub");
  // Advancing the clock by an hour gives the second row a CreatedAt distinct from the first row's.
  now_ += 1h;
  models::Publisher again = Add("pub");  // the same identity twice is two rows
  // "-7" is accepted, so the id check admits a leading minus sign.
  models::Publisher other = Add("secret", "team/app", "-7");
  EXPECT_NE(first.ID, again.ID);
  EXPECT_EQ(again.CreatedAt, now_);

  // Events come newest first, so ev[0] is the last add, the one for secret.
  auto ev = Events();
  EXPECT_EQ(ev[0].Action, "publisher-add");
  EXPECT_EQ(ev[0].App, "secret");
  EXPECT_EQ(ev[0].Detail, "gitlab https://gitlab.com project team/app (id -7)");

  // Rows come back in the order they were added, oldest first.
  auto list = svc_->Publishers().List(Admin(), "pub");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, first.ID);
  EXPECT_EQ((*list)[1].ID, again.ID);
  EXPECT_EQ((*list)[1].CreatedAt, now_);
  // An unknown app lists as empty rather than failing. The -> dereference relies on that.
  EXPECT_TRUE(svc_->Publishers().List(Admin(), "nope")->empty());

  const int64_t events = Count("events");
  struct Case {
    service::Actor actor;
    std::string slug;
    int64_t id;
    std::string want;
  };
  // Removing secret's publisher through pub's slug is "not found", so Remove matches the app and
  // the id together.
  const Case refused[] = {
      {TokenActor("publish", "pub"), "pub", first.ID, "forbidden"},
      {Admin(), "pub", other.ID, "not found"},  // another app's publisher
      {Admin(), "pub", 12345, "not found"},
  };
  for (const auto& c : refused) {
    auto st = svc_->Publishers().Remove(c.actor, c.slug, c.id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(Count("events"), events);
  EXPECT_EQ(Count("publishers"), 3);

  // An admin token may remove a publisher; the event below records it as "token:t".
  ASSERT_TRUE(svc_->Publishers().Remove(TokenActor("admin"), "pub", first.ID));
  ev = Events();
  EXPECT_EQ(ev[0].Action, "publisher-remove");
  EXPECT_EQ(ev[0].Actor, "token:t");
  EXPECT_EQ(ev[0].App, "pub");
  EXPECT_EQ(ev[0].Detail, "gitlab https://gitlab.com project group/project (id 42)");
  // A removed row is gone for good: removing it a second time is "not found".
  EXPECT_EQ(svc_->Publishers().Remove(Admin(), "pub", first.ID).error().message(), "not found");
  EXPECT_EQ(svc_->Publishers().List(Admin(), "pub")->size(), 1u);
}

}  // namespace
}  // namespace dovrane::testing
