/*
 * UploadProgress turns a growing byte count into progress output on standard error. On a terminal
 * it redraws a bar in place at most every 100 ms; elsewhere it writes one line each time a new
 * tenth of the total is crossed. ProgressBody sits between curl and the real body: it adds each
 * successful read to its running count, passes the count to Update, and restarts at zero when the
 * inner body rewinds. A count below the previous one resets the rate's start time and the tenths
 * already reported, so a resend is measured afresh.
 */
#include "cli/upload_progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/progress.h"

namespace dovrane::cli {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

// Rounds to whole seconds, then shows m:ss, or h:mm:ss from an hour on. For example, 3725.4 s
// becomes 3725, shown as "1:02:05", and 59.6 s rounds to 60, shown as "1:00".
std::string clockText(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

// An empty clock function falls back to the steady clock. start_ is taken here, so the rate counts
// from construction, not from the first Update.
UploadProgress::UploadProgress(std::ostream& err, int64_t total, bool terminal, Now now)
    : err_(err), total_(total), terminal_(terminal), now_(now ? std::move(now) : Now(&Steady::now)) {
  start_ = now_();
}

// Mean bytes per second since start_. It stays zero until time has passed, which keeps the
// division defined.
double UploadProgress::rate(int64_t done, Steady::time_point t) const {
  double secs = std::chrono::duration<double>(t - start_).count();
  return secs > 0 ? static_cast<double>(done) / secs : 0;
}

void UploadProgress::Update(int64_t done) {
  auto t = now_();
  // A smaller count means the body was rewound, so both the rate and the reported tenths begin
  // again from this moment.
  if (done < last_) {
    start_ = t;
    step_ = 0;
  }
  last_ = done;
  if (terminal_) {
    // The first call always draws, and so does reaching the total, so the final bar shows the full
    // count even within 100 ms of the previous redraw.
    if (!drawn_ || done == total_ || t - lastDraw_ >= kRedraw) drawBar(done, t);
    return;
  }
  // The tenths crossed since the last line; several at once give one line.
  int step = total_ > 0 ? static_cast<int>(done * 10 / total_) : 10;
  if (step > step_) {
    step_ = step;
    writeLine(step, done, t);
  }
}

void UploadProgress::drawBar(int64_t done, Steady::time_point t) {
  drawn_ = true;
  lastDraw_ = t;
  // With no total the bar is full. fill counts '=' out of 30: at 0.5 that is 15 '=' then '>' and
  // 14 spaces, 30 characters in all.
  double frac = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1;
  int fill = static_cast<int>(frac * kBarWidth);
  std::string bar(static_cast<size_t>(fill), '=');
  if (fill < kBarWidth) bar += '>' + std::string(static_cast<size_t>(kBarWidth - fill - 1), ' ');
  double r = rate(done, t);
  // Time left appears only while bytes remain and a rate is known. Once the total is reached, the
  // elapsed time takes its place.
  std::string left = r > 0 && done < total_ ? clockText(static_cast<double>(total_ - done) / r) + " left" : "";
  if (done >= total_) left = clockText(std::chrono::duration<double>(t - start_).count());
  // "\x1b[K" clears what a longer earlier line left at the end.
  err_ << fmt::format("\rupload [{}] {} / {}  {}/s  {}\x1b[K", bar, FormatBytes(done), FormatBytes(total_),
                      FormatBytes(static_cast<int64_t>(r)), left)
       << std::flush;
}

void UploadProgress::writeLine(int step, int64_t done, Steady::time_point t) {
  err_ << fmt::format("upload {:3}%: {} of {}, {}/s\n", step * 10, FormatBytes(done), FormatBytes(total_),
                      FormatBytes(static_cast<int64_t>(rate(done, t))))
       << std::flush;
}

void UploadProgress::Finish() {
  // Only a drawn bar leaves the cursor on its own line; the non-terminal lines already end in
  // newlines.
  if (terminal_ && drawn_) err_ << "\n" << std::flush;
}

// Only successful reads advance the count; a failed read is returned untouched and reports
// nothing.
Result<size_t> ProgressBody::Read(char* buf, size_t n) {
  auto got = inner_.Read(buf, n);
  if (got) {
    consumed_ += static_cast<int64_t>(*got);
    progress_.Update(consumed_);
  }
  return got;
}

// A body that cannot rewind keeps its count. A rewound one reports zero, so Update restarts its
// timing.
bool ProgressBody::Rewind() {
  if (!inner_.Rewind()) return false;
  consumed_ = 0;
  progress_.Update(0);
  return true;
}

}  // namespace dovrane::cli
