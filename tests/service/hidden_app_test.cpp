// A token app that the caller may not see must be refused exactly like an
// app that does not exist: the same answer, and the same statements on the
// database in the same order (with only the slug differing), so that the
// time taken does not tell the two apart either.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "service/service.h"
#include "signing/documents.h"
#include "storage/storage.h"
#include "support/pg_server.h"
#include "support/testing.h"

namespace dovrane::testing {
namespace {

// One statement as run: its text and its arguments, with the slug asked
// for replaced by "<slug>" so that both paths compare equal.
struct Ran {
  std::string sql;
  std::vector<std::string> args;
  bool operator==(const Ran&) const = default;
};

std::string shown(const db::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<db::Blob>(&v)) return "blob " + b->bytes;
  return FormatRFC3339(std::get<Time>(v));
}

class HiddenAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Options opts;
    opts.trace = [this](std::string_view sql, const std::vector<db::Value>& args) {
      if (!recording_) return;
      Ran r{std::string(sql), {}};
      for (const auto& a : args) r.args.push_back(shown(a) == slug_ ? "<slug>" : shown(a));
      ran_.push_back(std::move(r));
    };
    auto db = OpenCatalogue(dir_ / "catalogue.db", opts);
    ASSERT_TRUE(db) << db.error().message();
    config::Config cfg;
    cfg.ci.issuers = {"https://gitlab.com"};
    auto svc = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    service::Actor admin{.CLI = "tester"};
    for (const char* slug : {"hidden", "other"})
      ASSERT_TRUE(svc_->Apps().Save(admin, slug, {.Kind = "binary", .Access = "token"}));
    // A publisher of another project: the CI job below is not trusted.
    ASSERT_TRUE(svc_->Publishers().Add(
        admin, {"hidden", "gitlab", "https://gitlab.com", "group/trusted", "7"}));
  }

  // What op does for this slug: its answer and the statements it ran.
  std::pair<std::string, std::vector<Ran>> run(const std::string& slug,
                                               const std::function<Status(const std::string&)>& op) {
    slug_ = slug;
    ran_.clear();
    recording_ = true;
    Status st = op(slug);
    recording_ = false;
    return {st ? "ok" : st.error().message(), ran_};
  }

  TempDir dir_;
  std::shared_ptr<service::Service> svc_;
  bool recording_ = false;
  std::string slug_;
  std::vector<Ran> ran_;
};

TEST_F(HiddenAppTest, MissingAndHiddenAppsCostTheSameStatements) {
  ciauth::Claims claims{.Issuer = "https://gitlab.com", .ProjectID = "9",
                        .ProjectPath = "group/stranger", .Ref = "v1.0.0", .RefType = "tag",
                        .RefProtected = "true", .JobID = "1", .Environment = "stable",
                        .EnvironmentProtected = "true"};
  const std::pair<const char*, service::Actor> actors[] = {
      {"anonymous", {}},
      {"token of another app",
       {.Token = models::Token{.Label = "t", .Role = models::TokenRole::kPublish, .Apps = "other"}}},
      {"CI job of an untrusted project", {.CI = claims}},
  };
  using Op = std::function<Status(service::Service&, const service::Actor&, const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"Readable",
       [](service::Service& s, const service::Actor& a, const std::string& slug) -> Status {
         DOVRANE_TRY(s.Apps().Readable(a, slug));
         return Ok();
       }},
      {"AuthorizePublish",
       [](service::Service& s, const service::Actor& a, const std::string& slug) -> Status {
         DOVRANE_TRY(s.Versions().AuthorizePublish(a, slug));
         return Ok();
       }},
      {"Draft",
       [](service::Service& s, const service::Actor& a, const std::string& slug) -> Status {
         DOVRANE_TRY(s.Channels().Draft(a, slug, "stable", "1.0.0"));
         return Ok();
       }},
      {"Promote",
       [](service::Service& s, const service::Actor& a, const std::string& slug) -> Status {
         std::string m = signing::Manifest{.App = slug, .Channel = "stable", .Serial = 1,
                                           .Issued = s.Now(), .Version = "1.0.0"}
                             .Canonical();
         DOVRANE_TRY(s.Channels().Promote(a, slug, "stable", m, "signature"));
         return Ok();
       }},
  };
  for (const auto& [actorName, actor] : actors) {
    for (const auto& [opName, op] : ops) {
      SCOPED_TRACE(std::string(opName) + " by " + actorName);
      auto call = [&, &op = op, &actor = actor](const std::string& slug) {
        return op(*svc_, actor, slug);
      };
      auto [hiddenAnswer, hiddenRan] = run("hidden", call);
      auto [missingAnswer, missingRan] = run("missing", call);
      EXPECT_EQ(hiddenAnswer, "not found");
      EXPECT_EQ(missingAnswer, hiddenAnswer);
      EXPECT_FALSE(hiddenRan.empty());
      ASSERT_EQ(missingRan.size(), hiddenRan.size());
      for (size_t i = 0; i < hiddenRan.size(); ++i) {
        EXPECT_EQ(missingRan[i].sql, hiddenRan[i].sql) << "statement " << i;
        EXPECT_EQ(missingRan[i].args, hiddenRan[i].args) << "statement " << i;
      }
    }
  }
}

}  // namespace
}  // namespace dovrane::testing
