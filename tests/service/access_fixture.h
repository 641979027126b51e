// A service on a real catalogue (a SQLite file in a temporary directory, or
// a database of its own on PostgreSQL when the run asks for it: see
// support/pg_server.h), with a settable clock and a logger whose lines the test can read. Shared by the
// token, domain, publisher and keys tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "service/service.h"
#include "storage/storage.h"
#include "support/pg_server.h"
#include "support/testing.h"
#include "util/log.h"

namespace dovrane::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  // Tests that need another configuration change cfg_ and call Start again.
  void SetUp() override {
    cfg_.ci.issuers = {"https://gitlab.com"};
    Start();
  }

  void Start() {
    svc_.reset();
    auto db = OpenCatalogue(dir_ / ("catalogue" + std::to_string(++opened_) + ".db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto log = std::make_shared<Logger>(kLevelDebug, false, [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    });
    auto svc = service::Service::New(db_, storage::NewLocal(dir_ / "objects"), log, cfg_);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    svc_->SetClock([this] { return now_; });
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(logMu_);
    return logLines_;
  }

  void AddApp(const std::string& slug, const std::string& access = "public") {
    auto st = svc_->Apps().Save(Admin(), slug, {.Kind = "binary", .Access = access});
    ASSERT_TRUE(st) << st.error().message();
  }

  std::vector<models::Event> Events() {
    auto ev = svc_->Apps().Events(Admin(), "", 1000);
    EXPECT_TRUE(ev) << ev.error().message();
    return ev ? *ev : std::vector<models::Event>{};
  }

  int64_t Count(const std::string& table) {
    int64_t n = -1;
    auto r = db_->QueryRow("SELECT COUNT(*) FROM " + table, {}, [&](const db::Row& row) -> Status {
      n = row.Int(0);
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().message();
    return n;
  }

  static service::Actor Admin() { return service::Actor{.CLI = "tester"}; }
  static service::Actor TokenActor(std::string role, std::string apps = "") {
    return service::Actor{.Token = models::Token{
                              .Label = "t",
                              .Role = models::Parse<models::TokenRole>(role).value(),
                              .Apps = std::move(apps)}};
  }
  static service::Actor CIActor() {
    ciauth::Claims c;
    c.Issuer = "https://gitlab.com";
    c.ProjectPath = "group/project";
    return service::Actor{.CI = c};
  }

  // Before the services: their threads may log until they are gone.
  std::mutex logMu_;
  std::vector<std::string> logLines_;
  TempDir dir_;
  int opened_ = 0;
  config::Config cfg_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<service::Service> svc_;
  Time now_ = FromUnix(1767225600);  // 2026-01-01 00:00:00 UTC
};

}  // namespace dovrane::testing
