/*
 * Decides whether a file response may be a 304. If-None-Match is tried first; If-Modified-Since is
 * consulted only when that header is absent and byDate is set.
 */
#include "protocol/conditional.h"

#include "util/strings.h"

namespace dovrane::server {

namespace {

bool tagListMatches(std::string_view list, std::string_view etag) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    // Example: W/"abc" matches the etag "abc".
    if (item.substr(0, 2) == "W/") item = TrimSpace(item.substr(2));
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool notModified(const Request& req, std::string_view etag, Time modified, bool byDate) {
  std::string_view inm = req.headers.Get("If-None-Match");
  // A present If-None-Match decides even when it fails to match, and If-Modified-Since is then
  // ignored.
  if (!inm.empty()) return tagListMatches(inm, etag);
  if (!byDate) return false;
  std::string_view ims = req.headers.Get("If-Modified-Since");
  if (ims.empty()) return false;
  std::optional<Time> since = ParseHTTPDate(ims);
  if (!since) return false;
  // Example: a file modified at 10:00:00.7 counts as 10:00:00, so it is not after a since of
  // 10:00:00 and the answer is 304.
  return std::chrono::floor<std::chrono::seconds>(modified) <= *since;
}

}  // namespace dovrane::server
