// The minimum rate of a streamed request body, as a deadline that moves: it
// starts one window after the first read, each byte received moves it
// 1/rate s later, and it never lies more than one window past the moment
// the last bytes came. So a body must keep up `rate` bytes a second averaged
// over any window; a fast start banks no time for a later stall, and a byte
// a minute ends one window after the bytes stopped coming in earnest.
// (Apache's mod_reqtimeout "body=20,MinRate=500" is the same rule without
// the cap; nginx bounds each read alone, which one byte a minute satisfies.)
//
// Thread-compatible: a value used by one body's reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace dovrane::server::http {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // rate 0: no deadline.
  BodyPace(int64_t rate, std::chrono::milliseconds window) : rate_(rate), window_(window) {}

  // Starts the deadline at the first read; later calls change nothing.
  void Start(Clock::time_point now) {
    if (!deadline_) deadline_ = now + window_;
  }
  void Received(uint64_t bytes, Clock::time_point now) {
    if (!deadline_ || rate_ <= 0) return;
    // Never more than a window: the cap below takes no more, and the cast
    // stays in range.
    double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate_),
                              std::chrono::duration<double>(window_).count());
    auto credit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    deadline_ = std::min(*deadline_ + credit, now + Clock::duration(window_));
  }
  // How long the next read may wait; nullopt when there is no deadline.
  std::optional<Clock::duration> Left(Clock::time_point now) const {
    if (!deadline_ || rate_ <= 0) return std::nullopt;
    return std::max(*deadline_ - now, Clock::duration::zero());
  }
  int64_t Rate() const { return rate_; }
  std::chrono::milliseconds Window() const { return window_; }

 private:
  int64_t rate_;
  std::chrono::milliseconds window_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace dovrane::server::http
