#include "cli/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include "util/quote.h"

namespace dovrane::cli {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The first `width` code points of s.
std::string cutToWidth(const std::string& s, int width) {
  size_t i = 0;
  for (int n = 0; i < s.size() && n < width; ++n) i += static_cast<size_t>(DecodeRune(s, i).second);
  return s.substr(0, i);
}

}  // namespace

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

Progress::Progress(std::ostream& out, bool enabled, std::string label, int64_t total)
    : out_(out), enabled_(enabled), start_(std::chrono::steady_clock::now()),
      label_(std::move(label)), total_(total) {}

Progress::~Progress() { Done(); }

bool Progress::ForTerminal(const std::ostream& out) {
  return &out == &std::cerr && ::isatty(STDERR_FILENO) == 1;
}

void Progress::Add(int64_t n) {
  {
    MutexLock lock(mu_);
    done_ += n;
  }
  maybeDraw(false);
}

void Progress::Set(int64_t done) {
  {
    MutexLock lock(mu_);
    done_ = done;
  }
  maybeDraw(false);
}

void Progress::SetTotal(int64_t total) {
  MutexLock lock(mu_);
  total_ = total;
}

void Progress::SetLabel(std::string label) {
  MutexLock lock(mu_);
  label_ = std::move(label);
}

void Progress::Clear() {
  MutexLock lock(mu_);
  if (!enabled_ || !shown_) return;
  out_ << "\r\x1b[K" << std::flush;
  shown_ = false;
  // Drawn again by the next update, not a tenth of a second later.
  lastDraw_ = {};
}

void Progress::Done() {
  Clear();
  MutexLock lock(mu_);
  finished_ = true;
}

std::string Progress::Line(int width) const {
  MutexLock lock(mu_);
  return lineLocked(width, std::chrono::steady_clock::now());
}

void Progress::maybeDraw(bool force) {
  if (!enabled_) return;
  MutexLock lock(mu_);
  if (finished_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  out_ << "\r" << lineLocked(terminalWidth() - 1, now) << "\x1b[K" << std::flush;
  shown_ = true;
}

std::string Progress::lineLocked(int width, std::chrono::steady_clock::time_point now) const {
  double secs = std::chrono::duration<double>(now - start_).count();
  std::string rate =
      secs > 0.2 ? FormatBytes(static_cast<int64_t>(static_cast<double>(done_) / secs)) + "/s"
                 : "";
  std::string tail;
  if (total_ > 0) {
    double frac = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
    int filled = static_cast<int>(frac * kBarWidth);
    tail = fmt::format(" [{}{}] {:3d}%  {} / {}", std::string(static_cast<size_t>(filled), '#'),
                       std::string(static_cast<size_t>(kBarWidth - filled), '.'),
                       static_cast<int>(frac * 100), FormatBytes(done_), FormatBytes(total_));
  } else {
    tail = "  " + FormatBytes(done_);
  }
  if (!rate.empty()) tail += "  " + rate;
  // The label gives way first: the numbers are what the user watches.
  int labelWidth = width - static_cast<int>(tail.size());
  if (labelWidth < 0) return cutToWidth(tail, width);
  std::string label = label_;
  if (static_cast<int>(RuneCount(label)) > labelWidth)
    label = labelWidth > 1 ? cutToWidth(label, labelWidth - 1) + "\u2026" : "";
  return label + tail;
}

}  // namespace dovrane::cli
