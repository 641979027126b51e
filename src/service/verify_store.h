// Store verification: the catalogue says what the store should hold; the
// walk re-reads every object it names and reports each discrepancy.
// Thread-safe; each walk hashes on its own pool of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "service/channels.h"
#include "service/context.h"
#include "service/versions.h"

namespace dovrane::service {

// One discrepancy between the catalogue and the store. App is a slug, or
// "keys.json" for the keys document; Version is empty for the keys
// document and for channels.
struct Problem {
  std::string App, Version, What;
  // "<app> <version>: <what>", or "<app>: <what>" without a version.
  std::string String() const;
};

// What has been checked so far, for a progress display. The totals grow
// as the walk reaches each app.
struct VerifyProgress {
  int64_t filesQueued = 0, filesDone = 0;
  int64_t bytesQueued = 0, bytesDone = 0;
};

struct VerifyOptions {
  // Objects hashed at once; 0: one per core (at least 4, since S3 reads
  // wait on the network more than on the processor).
  int threads = 0;
  // Called on the caller's thread, at most about ten times a second, and
  // once more when the walk ends.
  std::function<void(const VerifyProgress&)> progress;
  // A stop request ends the walk after the checks in flight, as an error.
  std::stop_token stop;
};

class StoreVerifier {
 public:
  // Reads versions, their SHA256SUMS and objects through versions, and the
  // channels' state through channels.
  StoreVerifier(Context& ctx, VersionService& versions, ChannelService& channels)
      : ctx_(ctx), versions_(versions), channels_(channels) {}

  // Re-reads and re-hashes every stored file of the app (all apps when app
  // is empty), re-verifies each signed SHA256SUMS and each channel manifest
  // against the keys in force, and reports each discrepancy through report,
  // in the walk's order (apps by slug; per app the files of its versions
  // newest first, then the signatures, then the channels), though the
  // objects are hashed in parallel. Returns the number of files checked.
  // Only reads. Problems are not errors; errors are an unknown app ("app
  // %s: not found"), database failures while listing (with the count so
  // far) and a stop request. report is called on the caller's thread.
  Result<int64_t> VerifyStore(const std::string& app,
                              const std::function<void(const Problem&)>& report,
                              const VerifyOptions& opts);

 private:
  // Each returns one finding, or "" when all is well. verifyObject adds the
  // bytes it hashes to *hashed as it goes, when given.
  std::string verifyObject(const models::File& f, std::atomic<int64_t>* hashed = nullptr);
  std::string verifySums(const models::Version& v);
  std::string verifyChannel(const models::App& app, const models::Channel& ch);

  Context& ctx_;
  VersionService& versions_;
  ChannelService& channels_;
};

}  // namespace dovrane::service
