// Progress of an upload for whoever watches standard error: on a terminal a
// bar redrawn in place (bytes sent, rate, time left), elsewhere (a CI log)
// one line each time another tenth of the bytes has gone out. Standard
// output is never touched, so what scripts read there stays as it is.
//
// ProgressBody wraps a request body and reports what curl has pulled from it.
//
// Not thread-safe: one upload, one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/http.h"

namespace dovrane::cli {

class UploadProgress {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  UploadProgress(std::ostream& err, int64_t total, bool terminal, Now now = nullptr);

  // Bytes sent so far (a smaller count than before starts over: the body
  // was rewound to be sent again).
  void Update(int64_t done);
  // Ends the bar's line on a terminal; nothing otherwise.
  void Finish();

 private:
  void drawBar(int64_t done, std::chrono::steady_clock::time_point t);
  void writeLine(int step, int64_t done, std::chrono::steady_clock::time_point t);
  double rate(int64_t done, std::chrono::steady_clock::time_point t) const;

  std::ostream& err_;
  int64_t total_;
  bool terminal_;
  Now now_;
  std::chrono::steady_clock::time_point start_, lastDraw_;
  int64_t last_ = 0;
  int step_ = 0;  // tenths reported
  bool drawn_ = false;
};

class ProgressBody : public client::Body {
 public:
  ProgressBody(client::Body& inner, UploadProgress& progress) : inner_(inner), progress_(progress) {}
  int64_t Size() const override { return inner_.Size(); }
  Result<size_t> Read(char* buf, size_t n) override;
  bool Rewind() override;

 private:
  client::Body& inner_;
  UploadProgress& progress_;
};

}  // namespace dovrane::cli
