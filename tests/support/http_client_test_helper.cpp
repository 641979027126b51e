/*
 * Test-side helpers for raw HTTP/1.1 over loopback, for loopback ports, for /proc counts and for
 * running the server binary as a child process. RawConn keeps a buffer that fill tops up under a
 * deadline; line and take consume from it, and Read builds a response from the status line, the
 * headers and a body framed by Content-Length, by chunks or by end of stream. HttpCall is a
 * one-request wrapper around RawConn. ServeProcess forks and execs the binary with "serve", sends
 * its stderr to serve.log, detects startup from that log, and caches the exit status in status_
 * once the child is reaped.
 */
#include "support/http_client_test_helper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/testing.h"

extern char** environ;

namespace dovrane::testing {

namespace {

// ASCII case-insensitive comparison; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0 because poll treats a negative timeout as wait forever; a past deadline must mean
  // return at once.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

int countDir(const std::string& path) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}

}  // namespace

// Returns the first match, or "" when absent; use HasHeader to tell an absent header from an empty
// one.
std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // fd_ of -1 marks a failed connect, and fill then always returns false.
    fd_ = -1;
    return;
  }
  // TCP_NODELAY sends each small write at once instead of holding it back to merge with the next.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Only EINTR is retried; any other error or a zero-byte send fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One recv per call; false on timeout, poll error or end of stream, and end of stream stays
// recorded in eof_.
bool RawConn::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, msLeft(deadline));
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Returns the line without its CRLF and leaves any later bytes in buf_ for the next call.
std::optional<std::string> RawConn::line(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return l;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Appends exactly n bytes to out and keeps any surplus in buf_.
bool RawConn::take(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n)
    if (!fill(deadline)) return false;
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawConn::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto status = line(deadline);
  // The code sits at offset 9: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found") = 404, which
  // is why at least 12 characters are required.
  if (!status || status->size() < 12 || status->rfind("HTTP/1.", 0) != 0) return std::nullopt;
  RawResponse r;
  r.status = std::atoi(status->c_str() + 9);
  while (true) {
    auto l = line(deadline);
    if (!l) return std::nullopt;
    if (l->empty()) break;
    size_t colon = l->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string v = l->substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(l->substr(0, colon), v);
  }
  // HEAD, 1xx, 204 and 304 answers carry no body, so nothing more is read.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (r.HasHeader("Content-Length")) {
    if (!take(std::stoul(r.Header("Content-Length")), r.body, deadline)) return std::nullopt;
  } else if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      auto sz = line(deadline);
      if (!sz) return std::nullopt;
      // Chunk sizes are hexadecimal: "1a" is 26 bytes, followed by a CRLF that is read and
      // discarded.
      size_t n = std::stoul(*sz, nullptr, 16);
      if (n == 0) {
        // Reads the one line after the zero-size chunk, then stops.
        line(deadline);
        break;
      }
      std::string crlf;
      if (!take(n, r.body, deadline) || !take(2, crlf, deadline)) return std::nullopt;
    }
  } else {
    // With no framing, the body is whatever arrives before end of stream or the deadline.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool RawConn::WaitData(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes already buffered count as data without waiting.
  return !buf_.empty() || fill(deadline);
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Data arriving while waiting is buffered and the wait goes on; false only on timeout or poll
    // error.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

std::optional<RawResponse> HttpCall(int port, std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body, std::string_view host) {
  RawConn c(port);
  if (!c.Connected()) return std::nullopt;
  // Host and "Connection: close" are always sent first, and Content-Length is added only for a
  // non-empty body.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " +
                    std::string(host) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c.Send(req)) return std::nullopt;
  // A HEAD request tells Read not to expect a body.
  return c.Read(std::chrono::seconds(30), method == "HEAD");
}

// Binds to port 0 to get a kernel-chosen port, then closes the socket and returns that number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int OpenFds(pid_t pid) {
  // A pid of 0 means the calling process.
  return countDir(pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd");
}

int Threads(pid_t pid) {
  return countDir(pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task");
}

ServeProcess::ServeProcess(const std::map<std::string, std::string>& env, const std::string& cwd) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = DovraneBinary();
  std::string arg = "serve";
  char* argv[] = {bin.data(), arg.data(), nullptr};

  logPath_ = cwd + "/serve.log";
  // Truncated, so Log and Lines only see output from this run.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(logFd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // Descriptors the test process holds open must not leak into the server.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // Exit code 127 means chdir or exec failed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

ServeProcess::~ServeProcess() {
  // Kills and reaps only a child not yet reaped.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string ServeProcess::Log() const { return ReadFile(logPath_); }

std::vector<std::string> ServeProcess::Lines(std::string_view msg) const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  // Matches JSON log lines whose "msg" field is exactly msg.
  std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
  for (std::string l; std::getline(in, l);)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

bool ServeProcess::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Lines("listening").empty()) return true;
    int st;
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The exit code, or 128 plus the signal number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    // False once the child has exited, including an exit recorded earlier by Wait.
    if (status_ >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServeProcess::Signal(int sig) {
  // Once status_ is set the child has been reaped, so no signal is sent.
  if (status_ < 0) ::kill(pid_, sig);
}

int ServeProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still negative if the child did not exit before the timeout.
  return status_;
}

}  // namespace dovrane::testing
