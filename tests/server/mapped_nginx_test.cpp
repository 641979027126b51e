// The autoindex folder of a mapped host against a real nginx with
// `autoindex on` serving a folder of the same files (names, sizes and
// modification times, each with its ".sha256"): the two listings must be
// the same bytes, and every link in ours must serve what nginx's serves.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <map>

#include "server/mapped.h"
#include "serving_fixture.h"
#include "signing/minisign.h"
#include "support/http_client_test_helper.h"
#include "support/nginx.h"

namespace dovrane::testing {
namespace {

struct Published {
  std::string name, content;
  Time at;
};

class AutoindexLikeNginx : public ServingFixture {
 protected:
  // Publishes one version of c9 (an app the keys document covers) at a
  // given time, and notes its files as the live ones of their names.
  void PublishAt(Time at, const std::string& version,
                 const std::vector<std::pair<std::string, size_t>>& files) {
    now_ = at;
    std::vector<service::Upload> ups;
    for (const auto& [name, size] : files) {
      std::string content = Bytes(size);
      content.replace(0, std::min(version.size(), size), version.substr(0, size));
      // One platform each: a version holds one file per platform and format.
      ups.push_back(File(name, "platform-" + std::to_string(ups.size()), "bin", content));
      live_[name] = {name, content, at};  // a newer version's file replaces an older one's
    }
    Publish("c9", version, std::move(ups));
  }

  std::map<std::string, Published> live_;  // what the folder holds, by name
};

// The lines of a listing, each with its line end.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    size_t end = nl == std::string::npos ? body.size() : nl + 1;
    out.push_back(body.substr(at, end - at));
    at = end;
  }
  return out;
}

std::vector<std::string> hrefs(const std::string& page) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = page.find("<a href=\"", at)) != std::string::npos;) {
    at += 9;
    out.push_back(page.substr(at, page.find('"', at) - at));
  }
  return out;
}

void setTime(const std::filesystem::path& p, Time t) {
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(UnixSeconds(t));
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

TEST_F(AutoindexLikeNginx, SameListingAndLinksAsNginx) {
  ASSERT_TRUE(svc_->Apps().Save(Admin(), "c9", {.Name = "Pub", .Kind = "binary", .Access = "public"}));
  const std::string longName = "a-release-file-name-far-longer-than-fifty-bytes_1.1.0_linux_amd64";
  const std::string fifty = std::string(50 - 18, 'f') + "_1.1.0_linux_arm64";
  const std::string fortyNine = std::string(49 - 18, 'g') + "_1.1.0_linux_armhf";
  ASSERT_EQ(fifty.size(), 50u);
  PublishAt(FromCivil({2026, 1, 2, 8, 3, 41, 0}), "1.0.0",
            {{"app.bin", 10}, {"tool_1.0.0_linux_amd64", 2000}});
  PublishAt(FromCivil({2026, 1, 5, 17, 45, 2, 0}), "1.1.0",
            {{"app.bin", 77777},
             {"tool_1.1.0_linux_amd64", 99999},
             {longName, 1},
             {fifty, 50},
             {fortyNine, 7},
             {"c++tool_1.1.0_linux_arm64", 1234}});
  PublishAt(FromCivil({2026, 1, 21, 23, 59, 59, 0}), "1.2.0", {{"yanked_only.bin", 5}});
  ASSERT_FALSE(HasFatalFailure());
  live_.erase("yanked_only.bin");
  ASSERT_TRUE(svc_->Versions().Yank(Admin(), "c9", "1.2.0", "broken build"));
  ASSERT_TRUE(svc_->Domains().Save(Admin(), {"files.example", "/pub/", "c9", "autoindex", ""}));

  // nginx's folder: each live file and its checksum file, same times.
  TempDir folder;
  for (const auto& [name, f] : live_) {
    WriteFile(folder.path() / name, f.content);
    WriteFile(folder.path() / (name + ".sha256"),
              signing::SHA256Hex(f.content) + "  " + name + "\n");
    setTime(folder.path() / name, f.at);
    setTime(folder.path() / (name + ".sha256"), f.at);
  }
  std::string why;
  auto nginx =
      Nginx::Start("location /pub/ { alias " + folder.path().string() + "/; autoindex on; }", &why);
  ASSERT_TRUE(nginx) << why;

  auto theirs = HttpCall(nginx->Port(), "GET", "/pub/");
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->status, 200) << theirs->body;
  Answer ours = Do("GET", "/pub/", {}, "files.example");
  ASSERT_EQ(ours.status, 200) << ours.body;

  auto want = lines(theirs->body), got = lines(ours.body);
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<missing>")
        << "line " << i + 1;
  }
  EXPECT_EQ(ours.body, theirs->body);

  // Every link of ours serves the bytes that nginx's link of the same text does.
  std::vector<std::string> links = hrefs(ours.body);
  ASSERT_EQ(links, hrefs(theirs->body));
  for (const std::string& link : links) {
    if (link == "../") continue;
    SCOPED_TRACE(link);
    auto n = HttpCall(nginx->Port(), "GET", "/pub/" + link);
    ASSERT_TRUE(n);
    Answer a = Do("GET", "/pub/" + link, {}, "files.example");
    EXPECT_EQ(a.status, n->status);
    EXPECT_EQ(a.body, n->body);
  }
}

TEST_F(AutoindexLikeNginx, OnlyNamesThatCarryTheirVersionAreImmutable) {
  ASSERT_TRUE(svc_->Apps().Save(Admin(), "c9", {.Name = "Pub", .Kind = "binary", .Access = "public"}));
  PublishAt(now_ + std::chrono::hours(1), "1.0.0", {{"tool_1.0.0_linux_amd64", 3}, {"app.bin", 3}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(svc_->Domains().Save(Admin(), {"files.example", "/pub/", "c9", "autoindex", ""}));
  ASSERT_TRUE(svc_->Domains().Save(Admin(), {"files.example", "/c2/", "c2", "autoindex", ""}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/pub/tool_1.0.0_linux_amd64", "public, max-age=31536000, immutable"},
      {"/pub/tool_1.0.0_linux_amd64.sha256", "public, max-age=31536000, immutable"},
      {"/pub/app.bin", "no-cache"},
      {"/pub/app.bin.sha256", "no-cache"},
      {"/c2/secret.bin", "private, no-cache"},
  };
  for (const auto& [path, want] : cases) {
    Answer a = Do("GET", path, {{"Authorization", Reader()}}, "files.example");
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("Cache-Control"), want) << path;
  }
}

}  // namespace
}  // namespace dovrane::testing
