// A one-line progress display for long transfers and walks: a label, a bar
// and a percentage when the total is known, the bytes so far and the rate,
// redrawn in place with a carriage return at most ten times a second.
//
// It draws only when enabled, which a command decides with ForTerminal: its
// error stream must be the process's standard error and that a terminal, so
// that scripts, pipes and tests see none of it. The line goes to the error
// stream so that standard output stays the command's result.
//
// Usage:
//   cli::Progress bar(cmd.Err(), cli::Progress::ForTerminal(cmd.Err()), name, size);
//   ... bar.Add(n) per chunk ...
//   bar.Done();                  // erases the line
// Before writing other lines to the same terminal, call Clear(); the next
// update draws the line again.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/mutex.h"

namespace dovrane::cli {

class Progress {
 public:
  // total: bytes expected, or -1 when unknown (no bar, no percentage).
  Progress(std::ostream& out, bool enabled, std::string label, int64_t total = -1);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // True when out is the process's standard error and that is a terminal.
  static bool ForTerminal(const std::ostream& out);

  // Bytes done so far: added to, or set outright.
  void Add(int64_t n) EXCLUDES(mu_);
  void Set(int64_t done) EXCLUDES(mu_);
  void SetTotal(int64_t total) EXCLUDES(mu_);
  // Replaces the label (for counts that change, such as "12/40 files").
  void SetLabel(std::string label) EXCLUDES(mu_);
  // Erases the line; the next update draws it again.
  void Clear() EXCLUDES(mu_);
  // Erases the line for good; later updates draw nothing. Idempotent.
  void Done() EXCLUDES(mu_);

  // The line as it would be drawn now, without the carriage return, cut to
  // width columns (for tests).
  std::string Line(int width) const EXCLUDES(mu_);

 private:
  void maybeDraw(bool force) EXCLUDES(mu_);
  std::string lineLocked(int width, std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  // Written only with mu_ held, so that lines from several threads do not
  // interleave.
  std::ostream& out_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  mutable Mutex mu_;
  std::string label_ GUARDED_BY(mu_);
  int64_t total_ GUARDED_BY(mu_);
  int64_t done_ GUARDED_BY(mu_) = 0;
  bool shown_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point lastDraw_ GUARDED_BY(mu_){};
};

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string FormatBytes(int64_t n);

}  // namespace dovrane::cli
