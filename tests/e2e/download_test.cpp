// Downloads from the real server with curl as the client: a file, its
// SHA256SUMS and signature verified with `dovrane key verify` and with
// Debian's minisign, keys.json and a channel manifest likewise; ranges,
// If-Modified-Since, HEAD, a token app, the index page on "localhost" with
// the default loopback public URL, and a client that hangs up in the middle
// of a large download.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/served_catalogue.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;

using Downloads = ServedCatalogue;

TEST_F(Downloads, TheChainVerifiesWithDovraneAndMinisign) {
  ASSERT_EQ(Get("/tool/1.0.0/tool_linux_amd64.tgz", "tool_linux_amd64.tgz"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS", "SHA256SUMS"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS.minisig", "SHA256SUMS.minisig"), "200");
  ASSERT_EQ(Get("/tool/1.0.0/SHA256SUMS.minisig2", "SHA256SUMS.minisig2"), "200");
  ASSERT_EQ(Get("/keys.json", "keys.json"), "200");
  ASSERT_EQ(Get("/keys.json.minisig", "keys.json.minisig"), "200");
  ASSERT_EQ(Get("/tool/channels/stable.json", "stable.json"), "200");
  ASSERT_EQ(Get("/tool/channels/stable.json.minisig", "stable.json.minisig"), "200");
  EXPECT_TRUE(ReadFile(dir_ / "tool_linux_amd64.tgz") == big_);
  EXPECT_EQ(ReadFile(dir_ / "SHA256SUMS.minisig"), ReadFile(dir_ / "SHA256SUMS.minisig2"));

  const std::string cwd = dir_.path().string();
  // The file against SHA256SUMS (the .deb was not downloaded).
  auto sums = RunProgram({"sha256sum", "--check", "--ignore-missing", "SHA256SUMS"}, {}, cwd);
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
  EXPECT_EQ(sums.out, "tool_linux_amd64.tgz: OK\n");

  struct Doc {
    std::string pub, file, sig;
  };
  for (const Doc& d : {Doc{"app.pub", "SHA256SUMS", "SHA256SUMS.minisig"},
                       Doc{"app.pub", "SHA256SUMS", "SHA256SUMS.minisig2"},
                       Doc{"app.pub", "stable.json", "stable.json.minisig"},
                       Doc{"root.pub", "keys.json", "keys.json.minisig"}}) {
    SCOPED_TRACE(d.file + " " + d.sig);
    auto ours = RunDovrane({"key", "verify", d.pub, d.file, "--sig", d.sig}, {}, cwd);
    EXPECT_EQ(ours.status, 0) << ours.err;
    auto theirs = RunProgram({"minisign", "-V", "-p", d.pub, "-m", d.file, "-x", d.sig}, {}, cwd);
    EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;
  }
  EXPECT_NE(ReadFile(dir_ / "stable.json").find("\"version\": \"1.0.0\""), std::string::npos);

  // A changed byte fails both.
  std::string tampered = ReadFile(dir_ / "SHA256SUMS");
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  WriteFile(dir_ / "SHA256SUMS", tampered);
  EXPECT_NE(RunDovrane({"key", "verify", "app.pub", "SHA256SUMS", "--sig", "SHA256SUMS.minisig"},
                       {}, cwd).status, 0);
  EXPECT_NE(RunProgram({"minisign", "-V", "-p", "app.pub", "-m", "SHA256SUMS", "-x",
                        "SHA256SUMS.minisig"}, {}, cwd).status, 0);
}

TEST_F(Downloads, RangesConditionalsAndHead) {
  const std::string file = "/tool/1.0.0/tool_linux_amd64.tgz";
  EXPECT_EQ(Get(file, "part", {"-r", "1000-1999"}), "206");
  EXPECT_EQ(ReadFile(dir_ / "part"), big_.substr(1000, 1000));
  EXPECT_EQ(Get(file, "tail", {"-r", "-10"}), "206");
  EXPECT_EQ(ReadFile(dir_ / "tail"), big_.substr(big_.size() - 10));
  EXPECT_EQ(Get(file, "several", {"-r", "0-1,5-6"}), "200");
  EXPECT_TRUE(ReadFile(dir_ / "several") == big_);
  EXPECT_EQ(Get(file, "past", {"-r", fmt::format("{}-", big_.size())}), "416");
  EXPECT_EQ(ReadFile(dir_ / "past"), "{\"error\":\"range not satisfiable\"}\n");

  // curl -z sends If-Modified-Since: the versioned path answers 304, the
  // latest shortcut (which a rollback can turn older) the file.
  const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";
  EXPECT_EQ(Get(file, "unchanged", {"-z", later}), "304");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "unchanged"));
  EXPECT_EQ(Get("/tool/latest/linux-amd64.tgz", "latest", {"-z", later}), "200");
  EXPECT_TRUE(ReadFile(dir_ / "latest") == big_);

  auto head = Curl({"-I", base_ + file});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find(fmt::format("Content-Length: {}", big_.size())), std::string::npos);
  EXPECT_NE(head.out.find("Content-Disposition: attachment; filename=\"tool_linux_amd64.tgz\""),
            std::string::npos);
}

// A mirror that keeps an autoindex folder with wget -N fetches a file and
// its ".sha256" once: on the second run both are answered 304. (A name
// without its version, which may serve other bytes tomorrow, offers no date
// and is fetched again, file and checksum alike.)
TEST_F(Downloads, WgetKeepsAMirrorWithoutFetchingTwice) {
  const std::string mirror = dir_ / "mirror";
  std::filesystem::create_directories(mirror);
  const std::vector<std::string> paths = {"/pub/tool_0.9.0.deb", "/pub/tool_0.9.0.deb.sha256"};
  for (int run = 0; run < 2; ++run) {
    for (const std::string& path : paths) {
      auto r = RunProgram({"wget", "-N", "-nv", "--header=Host: mirror.test", base_ + path}, {{"LC_ALL", "C"}},
                          mirror);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  EXPECT_EQ(ReadFile(mirror + "/tool_0.9.0.deb"), "old deb bytes");
  EXPECT_EQ(ReadFile(mirror + "/tool_0.9.0.deb.sha256"),
            signing::SHA256Hex("old deb bytes") + "  tool_0.9.0.deb\n");
  // What the server answered, by path, in order (the log line is written
  // once the answer has been sent, so wait for all four).
  std::map<std::string, std::vector<int>> answered;
  for (int i = 0; i < 200; ++i) {
    answered.clear();
    for (const auto& line : proc_->Lines("http")) {
      auto j = nlohmann::json::parse(line);
      if (j["host"] == "mirror.test") answered[j["path"]].push_back(j["status"]);
    }
    if (answered[paths[0]].size() + answered[paths[1]].size() >= 4) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const std::string& path : paths) EXPECT_EQ(answered[path], (std::vector<int>{200, 304})) << path;
}

TEST_F(Downloads, TokenAppAndTheIndexOnLocalhost) {
  EXPECT_EQ(Get("/priv/1.0.0/priv.tgz", "denied"), "404");
  EXPECT_EQ(ReadFile(dir_ / "denied"), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(Get("/priv/1.0.0/priv.tgz", "priv.tgz", {"-u", ":" + token_}), "200");
  EXPECT_EQ(ReadFile(dir_ / "priv.tgz"), "private bytes");

  // The public URL names 127.0.0.1; a browser given "localhost" sees the
  // same pages.
  auto page = Curl({"-w", "\n%{http_code} %{content_type}",
                    fmt::format("http://localhost:{}/", port_)});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("<h1>Dovrane</h1>"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<a href=\"/tool/\">Tool</a>"), std::string::npos);
  EXPECT_NE(page.out.find("\n200 text/html; charset=UTF-8"), std::string::npos);
  auto listing = Curl({"-w", "\n%{http_code}", fmt::format("http://localhost:{}/tool/", port_)});
  EXPECT_NE(listing.out.find("\n200"), std::string::npos);
  auto foreign = Curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Host: example.org",
                       base_ + "/"});
  EXPECT_EQ(foreign.out, "404");
}

TEST_F(Downloads, AHangUpMidDownloadFreesTheDescriptor) {
  const std::string file = "/tool/1.0.0/tool_linux_amd64.tgz";
  // Once, so that the database readers and the store are open already.
  EXPECT_EQ(Get(file, "warm"), "200");
  const pid_t pid = proc_->Pid();
  // curl has gone, but the server closes its side of that connection only
  // once it reads the hang-up: count once the number has stopped moving.
  int before = OpenFds(pid);
  for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    int n = OpenFds(pid);
    steady = n == before ? steady + 1 : 0;
    before = n;
  }
  for (int round = 0; round < 3; ++round) {
    RawConn c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", file)));
    ASSERT_TRUE(c.WaitData());
    // The answer is larger than the socket buffers, so the server is still
    // sending: its descriptors include the connection and the file.
    EXPECT_GE(OpenFds(pid), before + 2);
    c.Close();
  }
  int now = OpenFds(pid);
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(20ms);
    now = OpenFds(pid);
  }
  EXPECT_EQ(now, before);
}

}  // namespace
}  // namespace dovrane::testing
