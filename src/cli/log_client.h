// The client side of the transparency log, shared by get, the ci commands
// and log verify: the verifier key from --log-key or DOVRANE_LOG_KEY, the
// service's checkpoint opened with it, every hash tile authenticated
// against that checkpoint's root (signing::tlog::TileReader), records
// checked as leaves, and the largest tree seen before, kept per origin
// and log key under $XDG_STATE_HOME/dovrane/log/ (or
// ~/.local/state/dovrane/log/), which each new tree must extend.
//
// Not thread-safe: one command's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "signing/note.h"
#include "signing/tlog.h"
#include "util/error.h"

namespace dovrane::cli {

class Command;

// The verifier key from --log-key, else DOVRANE_LOG_KEY: its text, or the
// path of a file holding it. Nothing when neither is set.
Result<std::optional<signing::NoteVerifier>> LogKeyOf(const Command& c);
// Declares --log-key on a command.
void LogKeyFlag(Command& c);

class LogClient {
 public:
  // base: the service URL without a trailing "/"; token: a bearer token or "".
  LogClient(std::string base, std::string token, signing::NoteVerifier key);

  // Fetches and checks the checkpoint, authenticates the tree's right edge,
  // checks that the tree extends the largest one seen before, and then
  // remembers it. Every failure reads "transparency log: <what failed>".
  Status Open();
  // Ok when the record is a leaf of the opened tree (its index is asked of
  // the service, and the leaf's hash read through authenticated tiles).
  Status CheckRecord(const signing::tlog::Record& record);
  // A tile's bytes as the service sends them (for the monitor).
  Result<std::string> FetchTile(const std::string& path);

  const signing::tlog::Checkpoint& Tree() const { return reader_->Tree(); }
  signing::tlog::TileReader& Reader() { return *reader_; }

 private:
  Result<std::string> fetch(const std::string& path);
  std::string statePath() const;
  Status checkAgainstSeen(const signing::tlog::Checkpoint& cp, const std::string& note);

  std::string base_, token_;
  signing::NoteVerifier key_;
  std::unique_ptr<signing::tlog::TileReader> reader_;
};

}  // namespace dovrane::cli
