// The HTML pages: the index of apps at "/", an app's listing at "/<app>/",
// the latest page at "/<app>/latest", and the folder index of mapped hosts in
// autoindex mode. Each page is written by one function, markup in order,
// through an HtmlWriter (pages_html.h) that escapes every text that users
// gave (names, notes, versions, file names) for its place. A page carries
// no script and loads nothing from another origin: its one style sheet is
// inline.
//
// The page functions (indexPage, listingPage, latestPage, autoindexPage)
// are pure: the same data gives the same bytes, and they read nothing else
// (no service, no clock, no configuration). So each page is rendered once
// per change of what it shows and kept (kept.h): the handlers gather the
// data and render only when the answer cache does not hold the page under
// its key. A page is built whole in memory, in one string reserved near its
// final size, and sent from the cache without a copy.
//
// Thread-safe: the page functions share nothing; RenderGate is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/models.h"
#include "protocol/request.h"
#include "util/error.h"
#include "util/mutex.h"

namespace dovrane::server {

class Server;
class Instruments;

// At most `limit` pages and large documents built at once. Each build holds
// the data it reads and the text it writes, so many at once take memory in
// proportion to how many; past the limit a request waits for a turn, up to
// `wait`, and is then refused with 503 "busy". Waits and
// refusals are counted in the metrics.
class RenderGate {
 public:
  RenderGate(int64_t limit, std::chrono::milliseconds wait, Instruments* metrics);

  // One build's turn, given back when it goes.
  class Turn {
   public:
    explicit Turn(RenderGate* gate) : gate_(gate) {}
    Turn(Turn&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    RenderGate* gate_;
  };
  // A turn now, or after a wait; the error is a 503 once `wait` has passed.
  Result<Turn> Enter();
  // Builds running now, and requests waiting for a turn (tests).
  int64_t Running() const;
  int64_t Waiting() const;

 private:
  void leave();

  const int64_t limit_;
  const std::chrono::milliseconds wait_;
  Instruments* metrics_;
  mutable Mutex mu_;
  std::condition_variable_any freed_;
  int64_t running_ GUARDED_BY(mu_) = 0;
  int64_t waiting_ GUARDED_BY(mu_) = 0;
};

// The page at "/": the apps the caller may read.
Status index(const Server& s, Request& req, Response& res);
// The page at "/<app>/": every live version with its files, checksums and
// signature state, and the download buttons of the stable version.
Status listing(const Server& s, Request& req, Response& res, const models::App& app);
// "/<app>/latest": the stable version's one file itself, or a page with a
// button per file.
Status latestIndex(const Server& s, Request& req, Response& res, const models::App& app);

// The page functions. base is the public URL without its trailing "/";
// every link that leaves an app's folder begins with it.

// "/": the apps, in order, each linking to "/<slug>/", with a "token" tag
// when not public.
std::string indexPage(const std::vector<models::App>& apps);

// What "/<app>/" shows.
struct ListingData {
  std::string_view base;
  const models::App& app;
  const std::vector<models::Version>& versions;  // newest first, live only
  // Per version, the name of the key that signed it; "" when unknown.
  const std::vector<std::string>& signers;
  std::string_view current;  // the stable channel's version; "" without one
  bool verifyWithDovrane;    // the app has an SLH-DSA key, which minisign cannot read
  // While the stable channel rolls a version out: "1.4.0 to 10% of
  // devices" (current is then the version the others keep); "" otherwise.
  std::string_view rolling = {};
};
std::string listingPage(const ListingData& d);

// "/<app>/latest" of a stable version with several files.
std::string latestPage(std::string_view base, const models::App& app, const models::Version& v);

// One line of a folder index in autoindex mode.
struct AutoindexRow {
  std::string Name;      // file name, or file name plus ".sha256"
  std::string Modified;  // "02-Jan-2006 15:04" in UTC
  std::string Size;      // bytes, decimal
};
// The folder index page of a mapped prefix, byte for byte in the layout of
// nginx's `autoindex on` listing (CR LF line ends, names past 50 bytes cut
// to 47 and "..>", links escaped as nginx escapes them). Never fails; the
// Result stays for the callers that compose it with the steps around.
Result<std::string> autoindexPage(std::string_view path, const std::vector<AutoindexRow>& rows);

// A short size: "1023 B", "2 kB", "1.5 MB", "1.0 GB" (base 1024; halves
// round to even).
std::string humanSize(int64_t n);
// The spaces that fill text up to 50 bytes (none past that).
std::string pad(std::string_view text);

}  // namespace dovrane::server
