/*
 * Starts a private nginx for a test and stops it. Start() checks that a binary exists and calls
 * launch() up to three times, each on a fresh Nginx whose temporary prefix holds a generated
 * configuration. launch() forks nginx with its output sent to files, then polls until the child
 * exits or the port accepts a connection. The destructor sends SIGQUIT and escalates to SIGKILL
 * after five seconds, reaping the child either way.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/http_client_test_helper.h"

namespace dovrane::testing {

namespace {

// A single loopback connect probe; success means nginx is listening, and the probe socket is
// closed at once.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// waitpid without blocking: true once the child has ended.
bool ended(pid_t pid) {
  int st;
  // Also reaps the child, so after true pid_ no longer names a process to signal.
  return ::waitpid(pid, &st, WNOHANG) == pid;
}

}  // namespace

std::string NginxBinary() {
  // The fixed path is preferred; PATH is split on ':' and empty entries are skipped, so "a::b"
  // tries only a and b.
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = dir + "/nginx";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<Nginx> Nginx::Start(std::string_view serverDirectives, std::string* why,
                                    std::string_view httpDirectives) {
  if (NginxBinary().empty()) {
    *why = "nginx is not installed: run scripts/bootstrap.sh";
    return nullptr;
  }
  // A port that was free a moment ago may be taken before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets a new prefix and a newly chosen port; a failed attempt's object is
    // destroyed, stopping any process it started.
    std::unique_ptr<Nginx> n(new Nginx);
    if (n->launch(serverDirectives, httpDirectives, why)) return n;
  }
  return nullptr;
}

bool Nginx::launch(std::string_view serverDirectives, std::string_view httpDirectives,
                   std::string* why) {
  const std::filesystem::path& dir = dir_.path();
  port_ = FreePort();
  const std::string d = dir.string();
  // Every path nginx would otherwise take from its build (pid, logs, temp
  // folders) is set inside the prefix, so nothing needs root.
  std::string conf = "daemon off;\nmaster_process off;\n";
  conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n";
  conf += "events { worker_connections 64; }\nhttp {\n  access_log " + d + "/access.log;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + d + "/" + t + "_temp;\n";
  // Both directive strings are pasted verbatim, so they must be complete nginx statements with
  // their semicolons.
  conf += "  " + std::string(httpDirectives) + "\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    ";
  conf += std::string(serverDirectives);
  conf += "\n  }\n}\n";
  WriteFile(dir / "nginx.conf", conf);

  // -e sends the error log nginx writes before reading its configuration into the prefix too.
  std::vector<std::string> args = {NginxBinary(), "-p", d + "/", "-c", d + "/nginx.conf",
                                   "-e", d + "/error.log"};
  // argv is built before fork so the child only needs open, dup2, close and execv until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string outPath = d + "/stderr.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Closes descriptors 3 through 1023 inherited from the test process, so nginx keeps none of
    // them open; 127 marks a failed exec.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit, such as from a bad configuration or a taken port, puts nginx's output and
    // error log into *why and lets Start retry.
    if (ended(pid_)) {
      pid_ = -1;
      *why = "nginx did not start: " + ReadFile(outPath) + ErrorLog();
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "nginx did not listen within 10 s: " + ErrorLog();
  return false;  // the destructor stops it
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);  // graceful: finishes what it is sending
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
}

namespace {

std::string readLog(const std::filesystem::path& p) {
  std::error_code ec;
  // A log nginx has not created yet reads as empty instead of failing.
  if (!std::filesystem::exists(p, ec)) return "";
  return ReadFile(p);
}

}  // namespace

std::string Nginx::ErrorLog() const { return readLog(dir_.path() / "error.log"); }
std::string Nginx::AccessLog() const { return readLog(dir_.path() / "access.log"); }

}  // namespace dovrane::testing
