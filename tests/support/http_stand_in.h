// A scripted HTTP/1.1 server on loopback that stands in for the peers an
// HTTP client meets (S3, STS, container and instance credential endpoints,
// document servers, proxies): every request is logged and answered with what
// the test's handler returns, including answers a well-behaved server does
// not give (bodies cut short, stalls, silence).
//
// Thread-safe: each connection is served on its own thread, so the handler
// may be called concurrently; requests() and connections() may be read while
// it runs. The destructor stops it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovrane::testing {

struct HttpExchange {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long sendOnly = -1;      // send only this many body bytes, then close
  bool hang = false;       // never answer
  bool stall = false;      // with sendOnly: keep the connection open, silent
  bool keepAlive = false;  // keep the connection for the next request
  bool noLength = false;   // no Content-Length: the body ends when the connection closes
  // Early answers only (StandIn::AnswerEarly): read this many bytes of the
  // body first (after "100 Continue" when the client asked for it); with
  // status 0, close the connection there without answering.
  long readBody = 0;
};

class StandIn {
 public:
  explicit StandIn(std::function<HttpAnswer(const HttpExchange&)> handler);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpExchange> requests();
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Calls the handler as soon as a request's headers are in, before its body
  // (the exchange's body is empty), as a server that refuses early does.
  // The answer closes the connection; the body bytes the client still sends
  // are read and dropped, and the logged exchange's body holds them.
  void AnswerEarly(bool on) { early_ = on; }

 private:
  void serve();
  void handle(int fd);
  // Serves one request of the connection; false when it is to be closed.
  bool exchange(int fd, std::string& buf);
  void answerEarly(int fd, HttpExchange ex, std::string rest);
  std::atomic<bool> early_{false};
  std::function<HttpAnswer(const HttpExchange&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards log_ and workers_
  std::vector<HttpExchange> log_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace dovrane::testing
