// The pieces of the get command that decide without the network: which
// version a channel manifest gives this device, which file of a version to
// fetch, its digest in SHA256SUMS, and whether a name from the service may
// be used as a file name here. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signing/documents.h"
#include "util/error.h"

namespace dovrane::cli {

// The version a verified channel manifest gives a device, and the digest of
// the SHA256SUMS it names for that version.
struct ChannelChoice {
  std::string version, sumsSHA256;
  // While a staged rollout is in progress, a line that says so and which
  // side was taken; empty otherwise.
  std::string note;
};

// Inside the rollout (signing::InsideRollout) the device gets the rolling
// version; outside it, or without a device (empty), the from-version.
ChannelChoice ChooseFromManifest(const signing::Manifest& manifest, std::string_view device);

// One file of a version as the app document lists it.
struct FileChoice {
  std::string name, platform, format;
  int64_t size = 0;  // bytes, as announced; 0 when the document gives none
};

// The one file matching platform and format (empty matches any). Several
// matches without a platform given are narrowed to the machine's platform
// when that leaves exactly one. Errors: "<app> <version> has several files
// (<platform.format, ...>): pick one with --platform/--format" and "<app>
// <version> has no such file; it has <platform.format, ...>".
Result<FileChoice> PickFile(const std::string& app, const std::string& version,
                            const std::vector<FileChoice>& files, const std::string& platform,
                            const std::string& format, const std::string& machine);

// The digest of the last line of the SHA256SUMS text that names the file,
// or "" when none does.
std::string SumsDigest(std::string_view sums, std::string_view name);

// "linux-" and the architecture this program was built for, in the
// service's platform words (linux-amd64 for x86-64).
std::string MachinePlatform();

// Whether a name given by the service can be written in the current
// directory as it stands: not empty, ".", "..", and without "/" or NUL.
bool PlainFileName(std::string_view name);

}  // namespace dovrane::cli
