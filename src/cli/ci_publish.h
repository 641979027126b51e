// `ci publish`: hash the files, build and sign the version's SHA256SUMS,
// send everything to the service in one multipart request, and check that
// the service recorded exactly what was sent.
//
// Not thread-safe: one publication per call; it runs on the caller's thread
// (the request body is pulled by the HTTP client on the same thread).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/ci_client.h"
#include "signing/secret_key.h"
#include "signing/tlog.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::cli::ci {

struct PublishRequest {
  std::string app;
  std::string version;
  std::string notes;               // or "@<file>"
  std::vector<std::string> files;  // "<path>:<platform>:<format>[:<name>]"
};

// Where the command writes: out gets the "published" lines; err the upload's
// progress (a bar when terminal, else a line per tenth).
struct PublishOutput {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;
  // When set, receives the transparency-log record of the signature that
  // was accepted, for the job's own check of the log.
  signing::tlog::Record* logged = nullptr;
};

// Publishes and returns the lower-case hex SHA-256 of the SHA256SUMS bytes
// that were signed and uploaded.
Result<std::string> publish(const CIClient& client, const signing::SecretKey& key, const PublishRequest& req,
                            const PublishOutput& output, const Clock& clock = SystemNow);

}  // namespace dovrane::cli::ci
