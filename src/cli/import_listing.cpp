/*
 * Turns the text of an nginx autoindex page into an import plan. ReadListing pulls each link value
 * and the time text beside it with one pattern. PlanImport drops checksum names and runs the rest
 * through Classify, which tries the bin, deb and rpm name patterns in turn and maps the
 * architecture to a canonical one. It then reads each time with ParseListingTime, groups the files
 * by version text and sorts the versions with versionLess, part by part as numbers. The compiled
 * patterns are function-local statics, built on first use and only read after that.
 */
#include "cli/import_listing.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "storage/storage.h"
#include "util/quote.h"

namespace dovrane::cli {
namespace {

// Latin-1, so that every byte is one character: a name with bytes that are
// not UTF-8 is read (and later refused) rather than silently not seen.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The value may hold no quote, "?" or "/", so folder and sort links never match. The link text is
// passed over, and the time must follow after white space, as in "07-Mar-2024 14:05".
const RE2& listingLine() {
  static const RE2 re(
      R"re(<a href="([^"?/]+)">[^<]*</a>\s+([0-9]{2}-[A-Za-z]{3}-[0-9]{4} [0-9]{2}:[0-9]{2}))re",
      latin1());
  return re;
}

struct Pattern {
  const char* format;
  RE2 re;  // groups: name, version, architecture
};

// The patterns are tried in order and the first full match decides; the name group is matched but
// not kept. The rpm release number after the version is dropped: "tool-1.2.3-1.x86_64.rpm" gives
// version 1.2.3 and architecture x86_64.
const std::array<Pattern, 3>& patterns() {
  static const std::array<Pattern, 3> p{{
      {"bin", RE2(R"re(^(.+)_([0-9]+\.[0-9]+\.[0-9]+)_linux_([a-z0-9]+)$)re", latin1())},
      {"deb", RE2(R"re(^(.+)_([0-9]+\.[0-9]+\.[0-9]+)_([a-z0-9]+)\.deb$)re", latin1())},
      {"rpm", RE2(R"re(^(.+)-([0-9]+\.[0-9]+\.[0-9]+)-[0-9]+\.([a-z0-9_]+)\.rpm$)re", latin1())},
  }};
  return p;
}

// Only these seven spellings are known, e.g. "aarch64" gives "arm64"; any other spelling gives
// none.
std::optional<std::string_view> canonicalArch(std::string_view arch) {
  static const std::map<std::string_view, std::string_view> aliases = {
      {"amd64", "amd64"}, {"x86_64", "amd64"}, {"arm64", "arm64"},   {"aarch64", "arm64"},
      {"armv7", "armv7"}, {"armhf", "armv7"},  {"armv7hl", "armv7"},
  };
  auto it = aliases.find(arch);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

int monthNumber(std::string_view abbr) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower;
  for (char c : abbr) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == lower) return i + 1;
  return 0;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Compares two "X.Y.Z" texts by their numbers; a part's leading zeros do not
// count and its length is not limited. Ties (the same numbers written
// differently) fall back on the text, so the order is total.
bool versionLess(const std::string& a, const std::string& b) {
  auto parts = [](std::string_view v) {
    std::array<std::string_view, 3> out;
    for (auto& p : out) {
      size_t dot = v.find('.');
      p = v.substr(0, dot);
      // An all-zero part such as "000" becomes empty, the same as "0"; min keeps npos from going
      // past the part's size.
      p.remove_prefix(std::min(p.find_first_not_of('0'), p.size()));
      v.remove_prefix(dot == v.npos ? v.size() : dot + 1);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    // With leading zeros gone, a longer part is the larger number: "1.10.0" sorts after "1.9.0"
    // because "10" has two digits and "9" has one.
    if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size();
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  }
  return a < b;
}

}  // namespace

std::vector<ListingEntry> ReadListing(std::string_view page) {
  std::vector<ListingEntry> out;
  re2::StringPiece in(page.data(), page.size());
  ListingEntry e;
  while (RE2::FindAndConsume(&in, listingLine(), &e.name, &e.time)) out.push_back(std::move(e));
  return out;
}

OptTime ParseListingTime(std::string_view t) {
  // "07-Mar-2024 14:05"; the listing pattern has already fixed the shape.
  if (t.size() != 17) return std::nullopt;
  // Fixed offsets into "07-Mar-2024 14:05": day at 0, month at 3, year at 7, hour at 12, minute at
  // 15.
  int day = digits(t.substr(0, 2)), month = monthNumber(t.substr(3, 3)), year = digits(t.substr(7, 4));
  int hour = digits(t.substr(12, 2)), minute = digits(t.substr(15, 2));
  // month == 0 is tested first, so daysIn never indexes its table at month - 1 = -1.
  if (month == 0 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      year < kEarliestYear || year > kLatestYear)
    return std::nullopt;
  return FromCivil({year, month, day, hour, minute, 0, 0});
}

std::optional<ImportFile> Classify(std::string_view name) {
  re2::StringPiece in(name.data(), name.size());
  for (const Pattern& p : patterns()) {
    std::string version, arch;
    if (!RE2::FullMatch(in, p.re, nullptr, &version, &arch)) continue;
    auto canonical = canonicalArch(arch);
    // A name that matches but has an unknown architecture is refused here, without trying the
    // later patterns.
    if (!canonical) return std::nullopt;
    return ImportFile{.name = std::string(name),
                      .version = std::move(version),
                      .platform = "linux-" + std::string(*canonical),
                      .format = p.format};
  }
  return std::nullopt;
}

OptTime FoundVersion::Earliest() const {
  OptTime out;
  for (const ImportFile& f : files)
    if (f.modified && (!out || *f.modified < *out)) out = f.modified;
  return out;
}

ImportPlan PlanImport(std::string_view page) {
  ImportPlan plan;
  std::map<std::string, size_t> index;  // version text -> position in plan.versions
  for (ListingEntry& e : ReadListing(page)) {
    // The command fetches each file's checksum beside it, so checksum names are neither planned
    // nor reported as skipped.
    if (e.name.ends_with(".sha256")) continue;
    auto f = Classify(e.name);
    if (!f) {
      plan.skipped.push_back(std::move(e.name));
      continue;
    }
    f->modified = ParseListingTime(e.time);
    // The first sighting of a version fixes its slot; later files with the same text join it, so
    // files keep page order within the version.
    auto [it, added] = index.try_emplace(f->version, plan.versions.size());
    if (added) plan.versions.push_back({f->version, {}});
    plan.versions[it->second].files.push_back(std::move(*f));
  }
  // Version texts are distinct keys of index, and versionLess falls back on the text, so no two
  // versions tie and the unstable sort still gives a single order.
  std::sort(plan.versions.begin(), plan.versions.end(),
            [](const FoundVersion& a, const FoundVersion& b) { return versionLess(a.version, b.version); });
  return plan;
}

bool PublishableName(std::string_view name) {
  return storage::ValidKey(name) && name.find('/') == std::string_view::npos;
}

std::string ShowName(std::string_view name) {
  bool plain = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return plain ? std::string(name) : Quote(name);
}

}  // namespace dovrane::cli
