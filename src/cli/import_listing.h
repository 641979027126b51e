// The pure half of the import command: reading an nginx autoindex page,
// recognising Linux release file names, and grouping them into versions in
// the order they are to be published. No network, no files, no database, so
// that the fuzz build (which leaves the command layer out) links it alone.
//
// Names come from a web page and are hostile until proven otherwise: what is
// read here is only ever a name; whether it may become a URL or an object
// key is decided where it is used (PublishableName).
//
// Thread-safe (pure; the compiled patterns are immutable statics).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace dovrane::cli {

// One entry of the listing: the link value as it stands (URL escapes kept)
// and the listing's "07-Mar-2024 14:05" text beside it.
struct ListingEntry {
  std::string name;
  std::string time;
};

// Every file link of an autoindex page, in page order. Links to folders
// (a "/" in the value) and sort links (a "?") are not entries.
std::vector<ListingEntry> ReadListing(std::string_view page);

// The listing's time text read as UTC; none when it is not a real date and
// time (a month that is no English abbreviation, day 31 of a short month).
OptTime ParseListingTime(std::string_view text);

// A recognised release file of the listing.
struct ImportFile {
  std::string name;
  std::string version;   // "X.Y.Z" as written in the name
  std::string platform;  // "linux-" and the canonical architecture
  std::string format;    // "bin", "deb" or "rpm"
  OptTime modified;      // the listing time, when it reads as one
};

// The file a name stands for, or none when it is not a known release file
// name (no pattern matches, or its architecture is not one we know).
std::optional<ImportFile> Classify(std::string_view name);

// One version found in the listing, with its files in page order.
struct FoundVersion {
  std::string version;
  std::vector<ImportFile> files;
  // The earliest listing time of its files; none when no time reads.
  OptTime Earliest() const;
};

struct ImportPlan {
  std::vector<FoundVersion> versions;  // ascending by version number
  std::vector<std::string> skipped;    // unrecognised names, in page order
};

// Reads the page and groups what it recognises. Checksum files (".sha256")
// are passed over silently. Versions are ordered by their numbers, major
// first; the number parts compare as numbers of any length, so a text that
// is not X.Y.Z (a leading zero) still has its place, beside its value.
ImportPlan PlanImport(std::string_view page);

// Whether a listed name may be fetched and published as it stands: the
// service's rule for a file name (an object-key segment: 1 to 512 bytes of
// A-Z a-z 0-9 . _ + -, neither "." nor ".."). Anything else never reaches a
// URL, a path or the store.
bool PublishableName(std::string_view name);

// The name as a line may show it: as it stands when every byte is printable
// ASCII, else double-quoted with escapes, so that a hostile listing cannot
// write control sequences to the operator's terminal.
std::string ShowName(std::string_view name);

}  // namespace dovrane::cli
