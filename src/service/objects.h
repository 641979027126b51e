// The object-key layout of the store, the stored formats with their content
// types, and the digest of a local file. Every object the service writes is
// named here, so the layout has one definition.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file.h"

namespace dovrane::service {

// Signatures, manifests and their signatures are read with this cap.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// "<app>/blobs/<sha256>": one file's content, shared by every version of the
// app that holds the same bytes.
std::string BlobKey(std::string_view app, std::string_view sha256);
// "<app>/versions/<version>/<name>.minisig": the signature of a version's
// document (name "SHA256SUMS").
std::string SignatureKey(std::string_view app, std::string_view version, std::string_view name);
// "<app>/channels/<channel>/<serial>.json"; its signature adds ".minisig".
std::string ManifestKey(std::string_view app, std::string_view channel, int64_t serial);

// The content type a file of this format is stored with; nullopt for a
// format the service does not take.
std::optional<std::string_view> FormatContentType(std::string_view format);

// SHA-256 of the rest of the file, read sequentially, as 64 lower-case hex
// digits.
Result<std::string> HashFile(File& file);

}  // namespace dovrane::service
