#include "s3_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "storage/s3/client.h"
#include "util/strings.h"

namespace dovrane::testing {

std::unique_ptr<S3Peer> S3Peer::Start(const Options& opts, std::string* why) {
  std::string peers = std::string(DOVRANE_SOURCE_DIR) + "/tests/peers";
  if (!std::filesystem::exists(peers + "/node_modules/s3rver") ||
      !std::filesystem::exists(peers + "/node_modules/@smithy/signature-v4")) {
    *why = "the S3 test peers are not installed: run scripts/test-peers.sh";
    return nullptr;
  }
  std::unique_ptr<S3Peer> p(new S3Peer);
  std::vector<std::string> args = {"node", peers + "/s3-checker.js", "--dir", p->dir_.path().string(),
                                   "--conditional", opts.conditional};
  args.push_back("--key");
  args.push_back(std::string(kPeerAccessKey) + ":" + kPeerSecret);
  args.push_back("--key");
  args.push_back(std::string(kPeerTempKey) + ":" + kPeerTempSecret + ":" + kPeerTempToken);
  for (auto& b : opts.buckets) {
    args.push_back("--bucket");
    args.push_back(b);
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  std::string errPath = p->dir_ / "checker.err";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  p->pid_ = pid;
  p->stdinFd_ = in[1];
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.contains("endpoint")) {
    *why = "the S3 peer did not start: " + ReadFile(errPath);
    return nullptr;
  }
  p->endpoint_ = j["endpoint"].get<std::string>();
  return p;
}

S3Peer::~S3Peer() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

int S3Peer::port() const { return std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)); }

S3Settings S3Peer::Settings(const std::string& bucket) const {
  S3Settings s;
  s.endpoint = endpoint_;
  s.region = "us-east-1";
  s.bucket = bucket;
  s.accessKey = kPeerAccessKey;
  s.secretKey = kPeerSecret;
  s.usePathStyle = true;
  return s;
}

std::string S3Peer::NewBucket() {
  std::string name = "bucket-" + std::to_string(++seq_);
  storage::s3::ClientConfig cfg;
  cfg.endpoint = endpoint_;
  cfg.pathStyle = true;
  cfg.credentials = storage::s3::StaticCredentials(kPeerAccessKey, kPeerSecret);
  auto c = storage::s3::Client::Make(cfg);
  if (!c) return "";
  auto st = (*c)->CreateBucket(name);
  if (!st) {
    ADD_FAILURE() << "create bucket: " << st.error().message();
    return "";
  }
  return name;
}

S3Peer* SharedPeer() {
  static std::string why;
  static std::unique_ptr<S3Peer> peer = S3Peer::Start({}, &why);
  if (!peer) ADD_FAILURE() << why;
  return peer.get();
}

StandIn::StandIn(std::function<HttpAnswer(const HttpExchange&)> handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 16);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StandIn::~StandIn() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
}

std::vector<HttpExchange> StandIn::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void StandIn::serve() {
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

namespace {
bool readMore(int fd, std::string& buf, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, n);
    return true;
  }
  return false;
}
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}
}  // namespace

void StandIn::handle(int fd) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf, stop_)) return;
  HttpExchange ex;
  auto lines = Split(buf.substr(0, end), "\r\n");
  auto first = Fields(lines[0]);
  if (first.size() < 2) return;
  ex.method = first[0];
  ex.target = first[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    ex.headers[ToLower(lines[i].substr(0, c))] = std::string(TrimSpace(lines[i].substr(c + 1)));
  }
  size_t want = ex.headers.count("content-length") ? std::stoul(ex.headers["content-length"]) : 0;
  if (ex.headers["expect"] == "100-continue") writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  ex.body = buf.substr(end + 4);
  while (ex.body.size() < want)
    if (!readMore(fd, ex.body, stop_)) break;
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(ex);
  }
  HttpAnswer ans = handler_(ex);
  if (ans.hang) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(ans.status) + " Whatever\r\n";
  for (auto& [k, v] : ans.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(ans.body.size()) + "\r\nConnection: close\r\n\r\n";
  writeAll(fd, head);
  if (ex.method == "HEAD") return;
  std::string_view body = ans.body;
  if (ans.sendOnly >= 0) body = body.substr(0, ans.sendOnly);
  writeAll(fd, body);
}

std::string S3ErrorXml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>standin-1</RequestId></Error>";
}

}  // namespace dovrane::testing
