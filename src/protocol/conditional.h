// Conditional requests on file responses: whether the client's copy is
// still current, so that the answer is 304 without a body.
// Thread-safe: a pure function of the request.
#pragma once

#include <string_view>

#include "protocol/request.h"
#include "util/time.h"

namespace dovrane::server {

// True when the request's validators match the response about to be sent.
// A non-empty If-None-Match decides alone: a list of entity tags, each
// compared after surrounding blanks and a "W/" prefix are removed, "*"
// matching anything. Otherwise If-Modified-Since (in any of the three HTTP
// date forms) holds when modified, cut to whole seconds, is not after it;
// but only when byDate is set. A response that may change (the latest
// shortcuts) is validated by its tag alone, since its modification time is
// that of the file it names now, which goes backwards after a rollback: a
// client holding the newer file would be told to keep it.
bool notModified(const Request& req, std::string_view etag, Time modified, bool byDate);

}  // namespace dovrane::server
