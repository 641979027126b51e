// serveFile and the headers of a download.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "protocol/conditional.h"
#include "server/files.h"
#include "server/kept.h"
#include "protocol/range.h"
#include "server/server.h"
#include "service/objects.h"
#include "service/service.h"

namespace dovrane::server {

std::string_view fileContentType(std::string_view format) {
  return service::FormatContentType(format).value_or("application/octet-stream");
}

std::string_view fileCacheControl(const models::App& app, bool immutable) {
  if (!app.Public()) return "private, no-cache";
  return immutable ? "public, max-age=31536000, immutable" : "no-cache";
}

void fileValidators(Headers& h, const models::App& app, const models::File& file,
                    std::string_view etag, bool immutable) {
  h.Set("ETag", std::string(etag));
  if (immutable) h.Set("Last-Modified", FormatHTTPDate(file.CreatedAt));
  h.Set("Cache-Control", std::string(fileCacheControl(app, immutable)));
}

std::string pathEscape(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::pchars);
}

std::string contentDisposition(std::string_view name) {
  std::string quoted;
  bool ascii = true;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      quoted += '_';
    } else if (b < 0x20 || b == 0x7F) {
      quoted += '_';
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) {
    // RFC 5987's attr-char: the unreserved characters less "~" plus a few
    // more; encoding every other byte is always accepted.
    out += "; filename*=UTF-8''" + boost::urls::encode(name, boost::urls::unreserved_chars);
  }
  return out;
}

Status serveFile(const Server& s, Request& req, Response& res, const models::App& app,
                 const models::Version&, const models::File& file, std::string_view downloadName,
                 bool immutable) {
  // The file is opened from the store.
  DOVRANE_TRY(NeedsWorker(req));
  // CORS goes on every answer, errors included; the file's own headers only
  // on answers that carry (or confirm) the file.
  cors(res);
  const std::string etag = "\"" + file.SHA256 + "\"";
  Headers& h = res.Header();
  auto validators = [&] { fileValidators(h, app, file, etag, immutable); };
  auto fileHeaders = [&] {
    validators();
    h.Set("Accept-Ranges", "bytes");
    h.Set("Content-Type", std::string(fileContentType(file.Format)));
    h.Set("Content-Disposition", contentDisposition(downloadName));
    h.Set("X-Content-Type-Options", "nosniff");
  };

  if (notModified(req, etag, file.CreatedAt, immutable)) {
    validators();
    res.NoContent(304);
    return Ok();
  }
  auto range = byteRange(req, etag, file.Size);
  if (!range) {
    h.Set("Content-Range", fmt::format("bytes */{}", file.Size));
    return Fail(HTTPError(416, "range not satisfiable"));
  }
  service::Service& svc = *s.Svc();
  if (req.method == "HEAD") {
    // Asked of the store, so that HEAD fails where GET would.
    DOVRANE_TRY(svc.Store().Stat(file.ObjectKey));
    fileHeaders();
    res.Stream(200, nullptr, file.Size);  // the transport sends no body for HEAD
    return Ok();
  }
  DOVRANE_ASSIGN(Reader body, svc.Versions().Open(file.ObjectKey, range->first, range->length));
  if (const auto& token = actorFrom(req).Token; token && !range->partial)
    svc.Tokens().Seen(*token, app.Slug, "");
  fileHeaders();
  if (range->partial) {
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", range->first,
                                       range->first + range->length - 1, file.Size));
  }
  res.Stream(range->partial ? 206 : 200, std::move(body), range->length);
  return Ok();
}

}  // namespace dovrane::server
