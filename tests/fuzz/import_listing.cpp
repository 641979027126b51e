// Fuzzes the import's reading of an autoindex page: the entries found, the
// names recognised and the versions planned must keep their promises for any
// page, since the page comes from a web server the operator does not run.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "cli/import_listing.h"
#include "models/models.h"
#include "util/time.h"

namespace {

using namespace dovrane;
using namespace dovrane::cli;

void check(bool ok) {
  if (!ok) std::abort();
}

bool digitsAt(std::string_view s, size_t pos, size_t n) {
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);

  auto entries = ReadListing(page);
  size_t checksums = 0;
  for (const ListingEntry& e : entries) {
    // A link value is never empty and never holds what would make it a
    // folder, a parent or a sort link.
    check(!e.name.empty() && e.name.find_first_of("\"?/") == std::string::npos);
    check(e.time.size() == 17 && digitsAt(e.time, 0, 2) && e.time[2] == '-' && e.time[6] == '-' &&
          digitsAt(e.time, 7, 4) && e.time[11] == ' ' && digitsAt(e.time, 12, 2) && e.time[14] == ':' &&
          digitsAt(e.time, 15, 2));
    if (auto t = ParseListingTime(e.time)) {
      // A time that reads is the very minute written.
      CivilTime c = ToCivil(*t);
      check(c.day == std::stoi(e.time.substr(0, 2)) && c.year == std::stoi(e.time.substr(7, 4)) &&
            c.hour == std::stoi(e.time.substr(12, 2)) && c.minute == std::stoi(e.time.substr(15, 2)) &&
            c.second == 0 && c.nanos == 0);
    }
    if (e.name.ends_with(".sha256")) ++checksums;
    // A name that may be fetched can never leave its folder.
    if (PublishableName(e.name)) check(e.name != "." && e.name != ".." && e.name.size() <= 512);
    for (char c : ShowName(e.name)) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }

  ImportPlan plan = PlanImport(page);
  static const std::set<std::string> kPlatforms = {"linux-amd64", "linux-arm64", "linux-armv7"};
  static const std::set<std::string> kFormats = {"bin", "deb", "rpm"};
  size_t files = 0;
  std::set<std::string> versions;
  for (const FoundVersion& v : plan.versions) {
    check(!v.files.empty() && versions.insert(v.version).second);
    for (const ImportFile& f : v.files) {
      check(f.version == v.version && kPlatforms.contains(f.platform) && kFormats.contains(f.format));
      auto again = Classify(f.name);
      check(again && again->version == f.version && again->platform == f.platform &&
            again->format == f.format);
      if (v.Earliest() && f.modified) check(*v.Earliest() <= *f.modified);
    }
    files += v.files.size();
  }
  // Versions that read as X.Y.Z come in ascending order.
  for (size_t i = 0; i + 1 < plan.versions.size(); ++i) {
    auto a = models::ParseSemVer(plan.versions[i].version);
    auto b = models::ParseSemVer(plan.versions[i + 1].version);
    if (a && b) check(a->Less(*b));
  }
  // Every entry is a checksum file, a recognised file or a skipped name.
  check(files + plan.skipped.size() + checksums == entries.size());
  for (const std::string& name : plan.skipped) check(!Classify(name));
  return 0;
}
