// The real server (routes, middleware, service, local store) over a small
// catalogue, with requests run as the transport runs them. Shared by the
// download and page tests.
//
// Catalogue (public base https://dl.example.com):
//   bin  "Tool <Suite> & Co", public binary: 0.9.0 unsigned (plain.bin),
//        1.0.0 signed (app.bin), 1.1.0 signed with notes (tool_linux.tgz of
//        1000 bytes, tool_windows.zip); stable on 1.1.0.
//   c1   public: 2.0.0 signed with one file (one.bin); stable on 2.0.0.
//   c2   "Secret", token app: 1.0.0 signed (secret.bin); stable on 1.0.0;
//        readable with Reader(), whose token covers c2.
//   c3   public, no versions.
#pragma once

#include <boost/url/pct_string_view.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/server.h"
#include "service/channel_fixture.h"

namespace dovrane::testing {

struct Answer {
  int status = 0;
  server::Headers headers;
  std::string body;
  bool streamed = false;  // the body is a stream (a file), not a text
  std::string Header(std::string_view name) const { return std::string(headers.Get(name)); }
};

class ServingFixture : public ChannelFixture {
 protected:
  static constexpr const char* kBase = "https://dl.example.com";

  void SetUp() override {
    cfg_.server.public_url = std::string(kBase) + "/";
    ChannelFixture::SetUp();
    if (HasFatalFailure()) return;
    for (auto [slug, name, access] :
         {std::tuple{"bin", "Tool <Suite> & Co", "public"}, {"c1", "One", "public"},
          {"c2", "Secret", "token"}, {"c3", "Empty", "public"}}) {
      auto st = svc_->Apps().Save(Admin(), slug, {.Name = name, .Kind = "binary", .Access = access});
      ASSERT_TRUE(st) << st.error().message();
    }
    PublishPlain("bin", "0.9.0");
    Publish("bin", "1.0.0", {File("app.bin", "linux-amd64", "bin", "one zero zero")});
    tgz_ = Bytes(1000);
    Publish("bin", "1.1.0",
            {File("tool_linux.tgz", "linux-amd64", "tgz", tgz_),
             File("tool_windows.zip", "windows-amd64", "zip", "zip bytes")},
            "Fixes <b>bold</b> & more");
    Move("bin", "1.1.0");
    Publish("c1", "2.0.0", {File("one.bin", "any", "bin", "the one file")});
    Move("c1", "2.0.0");
    Publish("c2", "1.0.0", {File("secret.bin", "linux-amd64", "bin", "secret bytes")});
    Move("c2", "1.0.0");
    auto token = svc_->Tokens().Create(Admin(), "reader", "read", {"c2"}, Duration::zero());
    ASSERT_TRUE(token) << token.error().message();
    readerToken_ = token->text;
    readerID_ = token->token.ID;
    // As serve does: reads answer from the catalogue in memory.
    auto kept = svc_->KeepCatalogue();
    ASSERT_TRUE(kept) << kept.error().message();
    server_ = server::New(server::Deps{cfg_, DiscardLogger(), svc_, nullptr}).value();
  }

  void Publish(const std::string& app, const std::string& version,
               std::vector<service::Upload> files, std::string notes = "") {
    auto in = Signed(version, std::move(files));
    in.Notes = std::move(notes);
    auto v = svc_->Versions().Publish(Publisher(app), app, std::move(in));
    ASSERT_TRUE(v) << v.error().message();
  }

  // n bytes of a repeating pattern, so a range can be checked by offset.
  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  std::string Reader() const { return "Bearer " + readerToken_; }

  // Runs a request through the server and reads the answer as a client
  // would: a HEAD gets no body, a streamed body is read to its length.
  Answer Do(const std::string& method, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& host = "dl.example.com") {
    server::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.rawPath = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    auto decoded = boost::urls::make_pct_string_view(req.rawPath);
    req.path = decoded ? decoded->decode() : req.rawPath;
    req.host = host;
    req.headers.Add("Host", host);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    server::Response res;
    // As the transport does: on the network thread when the request can be
    // answered there, else on a worker.
    inlineAnswered_ = server_->HandleInline(req, res);
    if (!inlineAnswered_) server_->Handle(req, res);
    Answer a;
    a.status = res.Status();
    a.headers = res.Header();
    if (res.Kind() == server::Response::BodyKind::kText) {
      if (method != "HEAD") a.body = res.TextBody();
    } else if (res.Kind() == server::Response::BodyKind::kStream) {
      a.streamed = true;
      if (method != "HEAD") {
        EXPECT_NE(res.StreamBody(), nullptr);
        if (res.StreamBody()) {
          auto all = ReadAll(*res.StreamBody(), 1 << 26);
          EXPECT_TRUE(all);
          if (all) a.body = *all;
          EXPECT_EQ(static_cast<int64_t>(a.body.size()), res.Length());
        }
      }
      a.headers.Set("Content-Length", std::to_string(res.Length()));
    }
    res.Finish(req, static_cast<int64_t>(a.body.size()));
    return a;
  }

  bool inlineAnswered_ = false;  // the last request was answered by HandleInline
  std::string tgz_;
  std::string readerToken_, readerID_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace dovrane::testing
