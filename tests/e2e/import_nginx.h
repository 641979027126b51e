// A real nginx serving a folder with `autoindex on` on a loopback port, for
// the import's end-to-end tests: its own prefix, configuration, pid file and
// logs in a temporary directory, one process in the foreground (no master,
// no daemon), stopped when the object dies.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/http_client_test_helper.h"
#include "support/testing.h"

namespace dovrane::testing {

class AutoindexNginx {
 public:
  // The nginx binary, or "" when none is installed.
  static std::string Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  // Serves root at "/"; extra is placed inside the server block (locations
  // that answer errors, for instance).
  AutoindexNginx(const std::filesystem::path& root, const std::string& extra = "") {
    std::string bin = Binary();
    if (bin.empty()) return;
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start(bin, root, extra);
  }
  ~AutoindexNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AutoindexNginx(const AutoindexNginx&) = delete;
  AutoindexNginx& operator=(const AutoindexNginx&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string ErrorLog() const { return ReadFile(dir_ / "error.log"); }
  std::string AccessLog() const { return ReadFile(dir_ / "access.log"); }

 private:
  void start(const std::string& bin, const std::filesystem::path& root, const std::string& extra) {
    port_ = FreePort();
    WriteFile(dir_ / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {2};
    autoindex on;
    {3}
  }}
}}
)",
                                                   dir_.path().string(), port_, root.string(), extra));
    std::string prefix = dir_.path().string() + "/", conf = dir_ / "nginx.conf",
                errors = dir_ / "error.log";
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(bin.c_str(), bin.c_str(), "-p", prefix.c_str(), "-e", errors.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return;
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // ended: the port was taken, try again
      if (auto r = HttpCall(port_, "GET", "/"); r && r->status != 0) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace dovrane::testing
