// The modes of a mapped host, called by the domains step once a mapping
// has taken a request: "standard" is the app's own path grammar (appPath,
// files.h) below the prefix; apkLegacy answers the old Android update
// protocol by versionCode; autoindex serves every live file of the app as
// one flat folder, with a ".sha256" beside each and an nginx-style listing.
//
// Stateless; any number may run at once. They block on the service and the
// store, so they run on the worker pool like every other handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "server/pages.h"
#include "protocol/request.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::server {

class Server;

// A request below an apk-legacy prefix. host is the request's host as the
// domains step matched it; rest is the decoded path below the prefix.
Status apkLegacy(const Server& s, Request& req, Response& res, const models::Domain& d,
                 std::string_view host, std::string_view rest);

// A request below an autoindex prefix; rest is the decoded path below it
// (empty: the folder's listing).
Status autoindex(const Server& s, Request& req, Response& res, const models::Domain& d,
                 std::string_view rest);

// The listing rows of these live versions (newest first, as Versions gives
// them): one per file name, the newest version's, which is the file its link
// serves, each followed by its ".sha256"; sorted by name in byte order.
std::vector<AutoindexRow> autoindexRows(const std::vector<models::Version>& newestFirst);

// A run of decimal digits as a versionCode; a number too large for 64 bits
// counts as the largest one, so that it is merely "newer than anything".
int64_t saturatedCode(std::string_view digits);

// "02-Jan-2006 15:04" in UTC: the date column of an nginx listing.
std::string autoindexTime(Time t);

}  // namespace dovrane::server
