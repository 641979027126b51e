// The HTML pages: the index of apps at "/", an app's listing at "/<app>/",
// the latest page at "/<app>/latest", and the folder index of mapped hosts in
// autoindex mode. They are built from the templates in templates/, carried
// in the binary and parsed once, when the first server is built; a template
// that does not parse is an error of server::New, which serve reports. Every
// page is rendered into memory before anything is sent, escapes every text
// that users gave (names, notes, versions, file names) for its place, carries
// no script, and loads nothing from another origin: its one style sheet is
// inline.
//
// Thread-safe: a parsed template set is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/models.h"
#include "protocol/request.h"
#include "util/error.h"

namespace dovrane::server {

class Server;

// A parsed template set. The page templates ("index", "listing",
// "latest") are rendered inside "layout"; "autoindex" stands alone.
class Templates {
 public:
  using Files = std::vector<std::pair<std::string_view, std::string_view>>;
  // Parses every "<name>.html" of files; the first that does not parse is
  // the error "template <file>: <reason>". Every page template must be
  // present.
  static Result<std::shared_ptr<const Templates>> Parse(const Files& files);
  // The set carried in the binary, parsed on the first call; every call
  // returns that parse's result.
  static Result<std::shared_ptr<const Templates>> Carried();
  ~Templates();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Templates(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The page at "/": the apps the caller may read.
Status index(const Server& s, Request& req, Response& res);
// The page at "/<app>/": every live version with its files, checksums and
// signature state, and the download buttons of the stable version.
Status listing(const Server& s, Request& req, Response& res, const models::App& app);
// "/<app>/latest": the stable version's one file itself, or a page with a
// button per file.
Status latestIndex(const Server& s, Request& req, Response& res, const models::App& app);

// One line of a folder index in autoindex mode.
struct AutoindexRow {
  std::string Name;      // file name, or file name plus ".sha256"
  std::string Modified;  // "02-Jan-2006 15:04" in UTC
  std::string Size;      // bytes, decimal
};
// The folder index page of a mapped prefix, byte for byte in the layout of
// nginx's `autoindex on` listing (CR LF line ends, names past 50 bytes cut
// to 47 and "..>", links escaped as nginx escapes them).
Result<std::string> autoindexPage(const Templates& pages, std::string_view path,
                                  const std::vector<AutoindexRow>& rows);

// A short size: "1023 B", "2 kB", "1.5 MB", "1.0 GB" (base 1024; halves
// round to even).
std::string humanSize(int64_t n);
// The spaces that fill text up to 50 bytes (none past that).
std::string pad(std::string_view text);

}  // namespace dovrane::server
