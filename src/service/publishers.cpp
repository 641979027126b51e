// Trusted publishers: the CI identities that may publish and promote an app,
// and the matching of a CI job against them.
#include <fmt/format.h>
#include <re2/re2.h>

#include "service/records.h"
#include "service/publishers.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

// Works on the service's connection as well as inside a caller's transaction.
Result<std::vector<models::Publisher>> appPublishers(db::Querier& q, const std::string& slug,
                                                     bool ordered) {
  // Runs one query on q and scans each row with ScanPublisher; a row that fails to scan ends the
  // query with its error. An app with no publishers, or an unknown slug, yields an empty vector,
  // and only an ordered read sorts by id.
  std::vector<models::Publisher> out;
  DOVRANE_TRY(q.Query(fmt::format("SELECT {} FROM publishers WHERE app = ?{}", kPublisherColumns,
                                  ordered ? " ORDER BY id" : ""),
                      {slug}, [&](const db::Row& r) -> Status {
                        DOVRANE_ASSIGN(models::Publisher p, ScanPublisher(r));
                        out.push_back(std::move(p));
                        return Ok();
                      }));
  return out;
}

// Converts a stored publisher into the rule form the CI claims are checked against, with the
// provider given as its text.
ciauth::Publisher ruleOf(const models::Publisher& p) {
  return {std::string(Text(p.Provider)), p.Issuer, p.GitLabProject, p.GitLabProjectID};
}

// One line naming provider, issuer, project path and numeric id, stored as the audit detail by Add
// and Remove.
std::string describe(const models::Publisher& p) {
  return fmt::format("{} {} project {} (id {})", p.Provider, p.Issuer, p.GitLabProject,
                     p.GitLabProjectID);
}

// An actor without CI claims is refused outright. Publishers whose project does not match the
// claims are skipped, and the first matching one whose check passes grants. If all matching ones
// refuse, the answer is forbidden with a refusal's message. With no match at all, a public app
// answers forbidden naming the job's project, and a private app answers not found instead.
Status matchPublishers(const std::vector<models::Publisher>& publishers, const Actor& actor,
                       const models::App& app, const CICheck& check) {
  if (!actor.CI) return Fail(kForbidden);
  const ciauth::Claims& claims = *actor.CI;
  // Holds the latest refusal only: with two matching publishers that both refuse, the second one's
  // message is reported.
  std::optional<Error> refusal;
  for (const auto& p : publishers) {
    ciauth::Publisher rule = ruleOf(p);
    if (!claims.CheckProject(rule)) continue;
    Status st = check(claims, rule);
    if (st) return Ok();
    refusal = st.error();
  }
  // The refusal is carried as text only: callers see the service's kind,
  // not the claim rules' own.
  if (refusal) return Fail(Error::Of(kForbidden, refusal->message()));
  if (app.Public())
    return Fail(KindError(kForbidden, "{} ({}) is not a trusted publisher of {}",
                          claims.ProjectPath, claims.Issuer, app.Slug));
  return Fail(kNotFound);
}

}  // namespace

// The prefix is captured by value, so the check stays valid after the caller's string is gone; the
// other check makers below do the same.
CICheck TagCheck(std::string prefix) {
  return [prefix = std::move(prefix)](const ciauth::Claims& c, const ciauth::Publisher& p) {
    return c.CheckTag(p, prefix);
  };
}

CICheck ReleaseCheck(std::string prefix, std::string version) {
  return [prefix = std::move(prefix), version = std::move(version)](const ciauth::Claims& c,
                                                                     const ciauth::Publisher& p) {
    return c.CheckRelease(p, prefix, version);
  };
}

CICheck PromoteCheck(std::string channel) {
  return [channel = std::move(channel)](const ciauth::Claims& c, const ciauth::Publisher& p) {
    return c.CheckPromote(p, channel);
  };
}

CICheck ResignCheck(std::string channel) {
  return [channel = std::move(channel)](const ciauth::Claims& c, const ciauth::Publisher& p) {
    return c.CheckResign(p, channel);
  };
}

// The order of publishers does not matter for a match, so the read is unordered. Taking a Querier
// lets a caller run the check inside its own transaction.
Status Context::CIAllows(db::Querier& q, const Actor& actor, const models::App& app,
                         const CICheck& check) {
  DOVRANE_ASSIGN(auto publishers, appPublishers(q, app.Slug, false));
  return matchPublishers(publishers, actor, app, check);
}

Result<models::Publisher> PublisherService::Add(const Actor& actor, const PublisherInput& in) {
  // Needs at least two non-empty segments: "group/app" and "group/sub/app" match, while "app" and
  // "group//app" do not.
  static const RE2 kProjectPath("^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+$");
  if (!actor.admin()) return Fail(kForbidden);
  // The app must exist and be visible to the actor; the lookup's own error is returned unchanged.
  DOVRANE_TRY(apps_.Get(actor, in.App));
  models::Publisher p{.App = in.App,
                      .Issuer = ciauth::NormalizeIssuer(in.Issuer),
                      .GitLabProject = in.GitLabProject,
                      .GitLabProjectID = in.GitLabProjectID};
  auto provider = models::Parse<models::PublisherProvider>(in.Provider);
  if (!provider)
    return Fail(Invalid("provider {}: {}", Quote(in.Provider),
                        models::Choices<models::PublisherProvider>()));
  p.Provider = *provider;
  if (!RE2::FullMatch(p.GitLabProject, kProjectPath))
    return Fail(Invalid("GitLab project {}: group/project", Quote(p.GitLabProject)));
  // The id is kept as text but must parse as an integer: "12345" passes, "12a" fails.
  if (!ParseInt64(p.GitLabProjectID))
    return Fail(Invalid("GitLab project id {}: the project's numeric id (Settings \u2192 General)",
                        Quote(p.GitLabProjectID)));
  // Both sides are normalised before comparing, so a configured issuer that differs only in the
  // form NormalizeIssuer evens out still counts.
  bool trusted = false;
  for (const auto& issuer : ctx_.Config().ci.issuers)
    if (ciauth::NormalizeIssuer(issuer) == p.Issuer) trusted = true;
  if (!trusted)
    return Fail(Invalid("issuer {} is not in ci.issuers; tokens from it would be refused",
                        p.Issuer));

  // Zero until the insert; LastInsertId then gives the stored id, so the returned record matches
  // the row. The event is written in the same transaction, so a failed event undoes the insert.
  p.ID = 0;
  p.CreatedAt = ctx_.Now();
  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    DOVRANE_TRY(tx.Exec(
        "INSERT INTO publishers (app, provider, issuer, gitlab_project, gitlab_project_id, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {p.App, std::string(Text(p.Provider)), p.Issuer, p.GitLabProject, p.GitLabProjectID,
         p.CreatedAt}));
    p.ID = tx.LastInsertId();
    return ctx_.Event(tx, actor, "publisher-add", p.App, "", describe(p));
  }));
  return p;
}

Result<std::vector<models::Publisher>> PublisherService::List(const Actor& actor,
                                                          const std::string& slug) {
  if (!actor.admin()) return Fail(kForbidden);
  // Ordered by id, unlike the read CIAllows makes.
  return appPublishers(ctx_.DB(), slug, true);
}

// The row is looked up by both id and app, so an id that belongs to another app's publisher
// answers not found. The delete and its event commit together.
Status PublisherService::Remove(const Actor& actor, const std::string& slug, int64_t id) {
  if (!actor.admin()) return Fail(kForbidden);
  return ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    std::optional<models::Publisher> p;
    auto found = tx.QueryRow(
        fmt::format("SELECT {} FROM publishers WHERE id = ? AND app = ? ORDER BY id LIMIT 1",
                    kPublisherColumns),
        {id, slug}, [&](const db::Row& r) -> Status {
          DOVRANE_ASSIGN(p, ScanPublisher(r));
          return Ok();
        });
    // Answers not found unless the lookup ran and yielded a row.
    if (!found || !p) return Fail(kNotFound);
    DOVRANE_TRY(tx.Exec("DELETE FROM publishers WHERE id = ?", {p->ID}));
    return ctx_.Event(tx, actor, "publisher-remove", slug, "", describe(*p));
  });
}

}  // namespace dovrane::service
