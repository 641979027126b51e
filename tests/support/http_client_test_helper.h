// A raw HTTP/1.1 client for server tests (bytes exactly as written, so
// malformed and slow requests can be sent too), and a running `dovrane serve`
// child process with its log. Blocking; one object per test thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace dovrane::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header (ASCII case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one response; for a HEAD request the body is not read. Interim
  // (1xx) responses are returned like any other.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                  bool head = false);
  // True once some bytes of an answer have arrived (they stay to be Read).
  bool WaitData(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the server closes the connection within timeout (data still
  // arriving is read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Close();
  int Fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);
  bool take(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends one request on a new connection and reads the answer.
std::optional<RawResponse> HttpCall(int port, std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    std::string_view body = {}, std::string_view host = "127.0.0.1");

// A loopback TCP port that was free a moment ago.
int FreePort();

// Entries of /proc/self/fd and /proc/self/task: descriptors and threads of
// this process (or of pid).
int OpenFds(pid_t pid = 0);
int Threads(pid_t pid = 0);

// `dovrane serve` in a child process, its standard error kept in a file.
class ServeProcess {
 public:
  // env entries are added to (empty value: removed from) this process's
  // environment; the child runs in cwd.
  ServeProcess(const std::map<std::string, std::string>& env, const std::string& cwd);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Waits for the "listening" log line; false if the process ended first.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends a signal.
  void Signal(int sig);
  // Waits for the exit; the exit status, 128+signal, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Standard error so far.
  std::string Log() const;
  // The log lines whose message is msg (JSON log format).
  std::vector<std::string> Lines(std::string_view msg) const;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  int status_ = -1;
};

}  // namespace dovrane::testing
