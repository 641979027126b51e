// File and document serving: the download paths below the public URL (a
// version's files, its SHA256SUMS and signature, channel manifests, the
// root-signed keys.json, an app's index.json and the "latest" shortcuts),
// and the one way a stored file is answered (serveFile): validators,
// conditional and range requests, content type, download name, caching.
//
// URL layout, relative to the public base:
//   /                                      the index page (pages.h)
//   /keys.json, /keys.json.minisig[2]      the keys document, its root signature
//   /<app>                                 301 to /<app>/
//   /<app>/                                the listing page (pages.h)
//   /<app>/index.json                      the app as JSON (?pretty: indented)
//   /<app>/<version>/<name>                one file of a version (immutable)
//   /<app>/<version>/SHA256SUMS[.minisig[2]]
//   /<app>/channels/<channel>.json[.minisig[2]]
//   /<app>/latest, /<app>/latest/          the latest page, or its one file
//   /<app>/latest/<platform>.<format>      the stable version's file
//
// Handlers are stateless; any number may run at once. Each blocks on the
// service and the store, so they run on the worker pool.
#pragma once

#include <string>
#include <string_view>

#include "models/models.h"
#include "protocol/request.h"
#include "util/error.h"

namespace dovrane::server {

class Server;

// The grammar of the paths below one app, for the public host and for
// mapped hosts in standard mode. rawRest is the rest of the URL path after
// "<app>/", still percent-encoded: it is split at "/" first and each
// segment decoded after, so an encoded "/" never separates segments (such a
// segment names nothing).
Status appPath(const Server& s, Request& req, Response& res, std::string_view app,
               std::string_view rawRest);

// A channel's manifest ("<channel>.json") or its signature (".minisig",
// ".minisig2").
Status channelDoc(const Server& s, Request& req, Response& res, const models::App& app,
                  std::string_view segment);

// A version's SHA256SUMS or its signature; "not found" for another name or
// for the signature of an unsigned version.
Status sumsDoc(const Server& s, Request& req, Response& res, const models::App& app,
               std::string_view version, std::string_view name);

// One stored file under downloadName. immutable: the path always names
// these bytes (a versioned path), so a public app's answer may be cached
// for a year, and it carries Last-Modified and honours If-Modified-Since;
// any other answer is validated by its ETag alone. Error answers carry none of
// the file's headers (a download tool would take the error for the file),
// only CORS, and Content-Range on 416. A whole-file GET by a token holder
// is recorded with Seen.
Status serveFile(const Server& s, Request& req, Response& res, const models::App& app,
                 const models::Version& version, const models::File& file,
                 std::string_view downloadName, bool immutable);

// The app as JSON (the API's AppDetail without yanked versions), indented
// when the query has "pretty".
Status appIndex(const Server& s, Request& req, Response& res, const models::App& app);

// The Content-Disposition of a download: `attachment; filename="<name>"`,
// the name as a quoted string ('"' and '\' escaped with '\', control bytes
// as "_"). A name with bytes outside ASCII gets those as "_" there and adds
// its UTF-8 form as `filename*=UTF-8''<percent-encoded>`.
std::string contentDisposition(std::string_view name);

// The Content-Type of a file of this format ("application/octet-stream" for
// a format outside the stored table).
std::string_view fileContentType(std::string_view format);

// The three caching policies of downloads.
std::string_view fileCacheControl(const models::App& app, bool immutable);

// Sets ETag, Cache-Control and, for an immutable answer, Last-Modified (the
// file's publication time) on an answer that stands for file: the file
// itself or a document made from it. A path that may name another file
// tomorrow gets no date validator, since the date goes backwards after a
// rollback and clients that compare dates (curl -z, wget -N) would keep the
// withdrawn file.
void fileValidators(Headers& h, const models::App& app, const models::File& file,
                    std::string_view etag, bool immutable);

// The device a request names in its "device" query, for its side of a
// staged rollout: "" when there is none; 400 when it is not 1 to 128
// printable ASCII characters.
Result<std::string> DeviceOf(const Request& req);

// A path segment percent-encoded for a URL.
std::string pathEscape(std::string_view segment);

}  // namespace dovrane::server
