// The pages as a person sees them: Debian's chromium renders the index (as
// a token holder, so that a token app is listed too), a listing (signed and
// unsigned versions, the stable tag), a token app's listing and a latest
// page, in the light and the dark colour scheme, to
// PNG screenshots in the build folder (screenshots/ beside the test
// executable, for a person to look at). Each must show something, follow the
// scheme, hold the expected text in its DOM, and make no request to another
// origin (read from chromium's network log).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/served_catalogue.h"

namespace dovrane::testing {
namespace {

// An 8-bit RGB or RGBA PNG (what chromium writes), decoded to RGB.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::optional<Image> DecodePNG(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image img;
  int channels = 0;
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t len = be32(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return std::nullopt;
    std::string data = png.substr(at + 8, len);
    if (type == "IHDR") {
      img.width = static_cast<int>(be32(data, 0));
      img.height = static_cast<int>(be32(data, 4));
      int depth = data[8], color = data[9], interlace = data[12];
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return std::nullopt;
      channels = color == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  if (channels == 0) return std::nullopt;
  const size_t stride = static_cast<size_t>(img.width) * channels;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size())
    return std::nullopt;
  std::vector<uint8_t> cur(stride), prev(stride, 0);
  img.rgb.reserve(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* line = &raw[y * (stride + 1)];
    for (size_t i = 0; i < stride; ++i) {
      int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0, b = prev[i],
          c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      int predictor = 0;
      switch (line[0]) {
        case 0: break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: predictor = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c); break;
        default: return std::nullopt;
      }
      cur[i] = static_cast<uint8_t>(line[1 + i] + predictor);
    }
    for (int x = 0; x < img.width; ++x)
      for (int k = 0; k < 3; ++k) img.rgb.push_back(cur[x * channels + k]);
    std::swap(cur, prev);
  }
  return img;
}


// A loopback HTTP forwarder that adds an Authorization header to every
// request: how a browser reads a token app here (URL credentials are sent
// only after a 401, and a token app answers 404 like an unknown one). One
// request per connection.
class AuthForwarder {
 public:
  AuthForwarder(int target, std::string authorization)
      : target_(target), auth_(std::move(authorization)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "forwarder: cannot listen";
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~AuthForwarder() {
    stop_ = true;
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { forward(c); });
    }
  }
  // Reads up to the end of the request head, adds the header, closes after
  // the answer, and copies the answer back.
  void forward(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return (void)::close(client);
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<size_t>(n));
    }
    size_t eol = head.find("\r\n");
    head.insert(eol + 2, "Authorization: " + auth_ + "\r\nConnection: close\r\n");
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(server, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      for (ssize_t n; (n = ::read(server, buf, sizeof buf)) > 0;)
        if (::write(client, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  std::string auth_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched only by the accepting thread until the end
};

class Browser : public ServedCatalogue {
 protected:
  void SetUp() override {
    if (RunProgram({"chromium", "--version"}).status != 0)
      GTEST_SKIP() << "SKIPPED LOUDLY: chromium is not installed (scripts/bootstrap.sh installs it)";
    ServedCatalogue::SetUp();
    if (HasFatalFailure()) return;
    shots_ = std::filesystem::current_path() / "screenshots";
    std::filesystem::create_directories(shots_);
    reader_ = std::make_unique<AuthForwarder>(port_, "Bearer " + token_);
  }

  // Runs headless chromium on url with these arguments, in a profile of its
  // own; every name other than the loopback one resolves to nothing, so the
  // browser's own background traffic stays on this machine.
  ProcResult Chromium(const std::string& name, std::vector<std::string> args,
                      const std::string& url) {
    std::vector<std::string> argv = {
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-default-apps",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--user-data-dir=" + (dir_ / ("profile-" + name)), "--window-size=1000,1500"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    return RunProgram(argv, {{"HOME", dir_.path().string()}}, dir_.path().string());
  }

  // The URLs requested on behalf of the page (not the browser's own
  // traffic), from a network log.
  std::vector<std::string> PageRequests(const std::string& netlog) {
    std::vector<std::string> urls;
    auto log = nlohmann::json::parse(ReadFile(netlog), nullptr, false);
    if (log.is_discarded()) {
      ADD_FAILURE() << "network log is not JSON: " << netlog;
      return urls;
    }
    int startJob = log["constants"]["logEventTypes"].value("URL_REQUEST_START_JOB", -1);
    const std::string site = "http://127.0.0.1";
    for (const auto& e : log["events"]) {
      if (e.value("type", -2) != startJob || !e.contains("params")) continue;
      const auto& p = e["params"];
      std::string initiator = p.value("initiator", ""), nik = p.value("network_isolation_key", "");
      std::string kind = p.value("request_type", "");
      if (kind == "main frame" || initiator.rfind(site, 0) == 0 || nik.rfind(site, 0) == 0)
        urls.push_back(p.value("url", ""));
    }
    return urls;
  }

  struct Page {
    std::string name, path;
    bool asReader;                   // through the forwarder, with the token
    std::vector<std::string> texts;  // in the DOM after loading
  };

  void Check(const Page& page) {
    SCOPED_TRACE(page.name);
    const std::string origin =
        page.asReader ? fmt::format("http://127.0.0.1:{}", reader_->Port()) : base_;
    const std::string url = origin + page.path;

    auto dom = Chromium(page.name + "-dom", {"--dump-dom"}, url);
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const auto& t : page.texts) EXPECT_NE(dom.out.find(t), std::string::npos) << t;
    EXPECT_EQ(dom.out.find("<script"), std::string::npos);

    for (std::string scheme : {"light", "dark"}) {
      SCOPED_TRACE(scheme);
      std::string png = (shots_ / (page.name + "-" + scheme + ".png")).string();
      std::filesystem::remove(png);
      std::string netlog = dir_ / (page.name + "-" + scheme + ".netlog.json");
      std::vector<std::string> args = {"--screenshot=" + png, "--log-net-log=" + netlog};
      if (scheme == "dark") args.push_back("--force-dark-mode");
      auto shot = Chromium(page.name + "-" + scheme, args, url);
      ASSERT_EQ(shot.status, 0) << shot.err;
      auto img = DecodePNG(ReadFile(png));
      ASSERT_TRUE(img) << png;
      EXPECT_EQ(img->width, 1000);
      // Not blank: a good share of the pixels differ from the background.
      const uint8_t* bg = img->At(2, 2);
      size_t ink = 0;
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
          const uint8_t* px = img->At(x, y);
          if (std::abs(px[0] - bg[0]) + std::abs(px[1] - bg[1]) + std::abs(px[2] - bg[2]) > 60)
            ++ink;
        }
      EXPECT_GT(ink, static_cast<size_t>(img->width) * img->height / 400) << png;
      int brightness = bg[0] + bg[1] + bg[2];
      if (scheme == "light") EXPECT_GT(brightness, 3 * 230) << png;
      else EXPECT_LT(brightness, 3 * 60) << png;

      auto urls = PageRequests(netlog);
      EXPECT_FALSE(urls.empty());
      for (const auto& u : urls) EXPECT_EQ(u.rfind(origin + "/", 0), 0u) << u;
    }
  }

  std::filesystem::path shots_;
  std::unique_ptr<AuthForwarder> reader_;
};

TEST_F(Browser, PagesRenderInBothSchemes) {
  const std::vector<Page> pages = {
      {"index",
       "/",
       true,
       {"<h1>Dovrane</h1>", "<a href=\"/tool/\">Tool</a>", "tool · binary",
        "<a href=\"/priv/\">Private</a>", "<span class=\"tag\">token</span>"}},
      {"listing",
       "/tool/",
       false,
       {"<h1>Tool</h1>", "Stable: 1.0.0", "Download the latest", ">stable</span>",
        ">signed</span>", ">unsigned</span>", "Signed by release", "tool_linux_amd64.tgz",
        "24.0 MB", "Fixes &amp; &lt;improvements&gt;.", "No signature · "}},
      {"token-listing", "/priv/", true, {"<h1>Private</h1>", "Stable: 1.0.0", "priv.tgz"}},
      {"latest",
       "/tool/latest",
       false,
       {"<h1>Tool 1.0.0</h1>", "linux-amd64 · tgz", "linux-amd64 · deb",
        "The current stable version."}},
  };
  // Four pages, each a DOM dump and two screenshots: run the pages at once.
  std::vector<std::future<void>> runs;
  for (const auto& p : pages) runs.push_back(std::async(std::launch::async, [&, p] { Check(p); }));
  for (auto& r : runs) r.get();
}

}  // namespace
}  // namespace dovrane::testing
