// A real nginx started by a test, for comparing our answers with its bytes:
// one foreground process (no daemon, no master) that the test started and
// alone stops, with its own temporary prefix holding the configuration, pid
// file, logs and temp folders, listening on a loopback port. It needs
// no privileges and touches nothing outside its prefix.
//
// Usage:
//   std::string why;
//   auto ngx = Nginx::Start("location /pub/ { alias /tmp/x/; autoindex on; }", &why);
//   ASSERT_TRUE(ngx) << why;
//   auto r = HttpCall(ngx->Port(), "GET", "/pub/");
//
// One object per test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/testing.h"

namespace dovrane::testing {

class Nginx {
 public:
  // Starts nginx with these directives inside its one server block (and
  // httpDirectives, such as upstream groups, beside it in the http block)
  // and waits until it accepts connections. nullptr, with the reason in
  // *why, when nginx is not installed or does not come up.
  static std::unique_ptr<Nginx> Start(std::string_view serverDirectives, std::string* why,
                                      std::string_view httpDirectives = {});
  // Stops the process (SIGQUIT, then SIGKILL after a grace period).
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  // The folder that holds the configuration and logs (removed at the end).
  const std::filesystem::path& Prefix() const { return dir_.path(); }
  // The error and access logs so far.
  std::string ErrorLog() const;
  std::string AccessLog() const;

 private:
  Nginx() = default;
  bool launch(std::string_view serverDirectives, std::string_view httpDirectives, std::string* why);

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The nginx executable ("/usr/sbin/nginx" or one on PATH), or "" if none.
std::string NginxBinary();

}  // namespace dovrane::testing
