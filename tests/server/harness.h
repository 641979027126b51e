// A server with a fake backend and a log kept in memory, and a way to run
// one request through it as the transport would (the body drained, then the
// response finished), for the tests of the middleware and the routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/server.h"
#include "service/errors.h"
#include "util/encoding.h"

namespace dovrane::server::testing {

inline const char* kPublicURL = "https://dl.example.com";

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

class Harness {
 public:
  Harness() { cfg.server.public_url = kPublicURL; }

  // The token texts the fake Authenticate accepts, and the CI token text
  // the fake verifier accepts (when withVerifier).
  static constexpr const char* kAdminToken = "dov_admin_secret";
  static constexpr const char* kReadToken = "dov_read_secret";
  static constexpr const char* kCIToken = "eyJ.good.jwt";

  config::Config cfg;
  bool withVerifier = true;
  // Mappings the fake domain source returns; domainsFail makes it fail.
  std::vector<models::Domain> mappings;
  bool domainsFail = false;
  int authCalls = 0;
  // What the server counts for its metrics; none by default.
  std::shared_ptr<Instruments> instruments;
  // The database check behind /readyz; empty: always ready.
  std::function<Status()> ping;

  Server& Build() {
    Backend b;
    b.Authenticate = [this](std::string_view text) -> Result<models::Token> {
      ++authCalls;
      models::Token t;
      if (text == kAdminToken) t.Label = "ops", t.Role = models::TokenRole::kAdmin;
      else if (text == kReadToken) t.Label = "reader", t.Role = models::TokenRole::kRead;
      else return Fail(service::kForbidden);
      return t;
    };
    if (withVerifier) {
      b.Verify = [](std::string_view raw) -> Result<ciauth::Claims> {
        if (raw != kCIToken) return Failf("id token: signature does not verify");
        ciauth::Claims c;
        c.ProjectPath = "group/app";
        c.Ref = "v1.2.3";
        c.JobID = "77";
        return c;
      };
    }
    b.Domains = [this]() -> Result<std::shared_ptr<const std::vector<models::Domain>>> {
      if (domainsFail) return Failf("database is locked");
      return std::make_shared<const std::vector<models::Domain>>(mappings);
    };
    b.Ping = ping;
    auto log = NewLogger("debug", "json", [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    server_ = New(Deps{cfg, log, nullptr, nullptr, instruments}, std::move(b)).value();
    return *server_;
  }

  Server& S() { return *server_; }

  // A request as the transport builds it.
  static Request Make(std::string method, std::string path, std::string host = "dl.example.com") {
    Request r;
    r.method = std::move(method);
    r.path = path;
    r.rawPath = std::move(path);
    r.target = r.rawPath;
    r.host = host;
    r.headers.Add("Host", std::move(host));
    return r;
  }

  // Runs the request and sends the answer as the transport would.
  Answer Do(Request& req) {
    Response res;
    server_->Handle(req, res);
    Answer a;
    a.status = res.Status();
    a.headers = res.Header();
    if (res.Kind() == Response::BodyKind::kText) {
      a.body = res.TextBody();
    } else if (res.Kind() == Response::BodyKind::kStream) {
      auto all = ReadAll(*res.StreamBody(), 1 << 26);
      if (all) a.body = *all;
    }
    res.Finish(req, static_cast<int64_t>(a.body.size()));
    return a;
  }
  Answer Do(std::string method, std::string path, std::string host = "dl.example.com",
            std::string authorization = "") {
    Request r = Make(std::move(method), std::move(path), std::move(host));
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    return Do(r);
  }

  static std::string Basic(std::string_view userColonToken) {
    return "Basic " + Base64Encode(userColonToken);
  }

  // Log records (parsed), and those of one message.
  std::vector<nlohmann::json> Records(std::string_view msg = "") {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l);
      if (msg.empty() || j["msg"] == msg) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> RawLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace dovrane::server::testing
