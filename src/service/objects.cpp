// The object-key layout and the service's raw object reads.
#include "service/objects.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "service/versions.h"
#include "util/encoding.h"

namespace dovrane::service {

// Keyed by the app and the content digest only, so every version holding the same bytes shares one
// object; publishing treats an existing object as already stored.
std::string BlobKey(std::string_view app, std::string_view sha256) {
  return fmt::format("{}/blobs/{}", app, sha256);
}

std::string SignatureKey(std::string_view app, std::string_view version, std::string_view name) {
  return fmt::format("{}/versions/{}/{}.minisig", app, version, name);
}

// The serial is written in decimal: app "x", channel "stable", serial 7 gives
// "x/channels/stable/7.json".
std::string ManifestKey(std::string_view app, std::string_view channel, int64_t serial) {
  return fmt::format("{}/channels/{}/{}.json", app, channel, serial);
}

std::optional<std::string_view> FormatContentType(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"apk", "application/vnd.android.package-archive"},
      {"deb", "application/vnd.debian.binary-package"},
      {"rpm", "application/x-rpm"},
      {"appimage", "application/octet-stream"},
      {"zip", "application/zip"},
      {"bin", "application/octet-stream"},
      {"tgz", "application/gzip"},
  };
  // A linear scan of the seven formats; any other text gives nullopt, which upload checks reject.
  for (const auto& [f, type] : kTypes)
    if (f == format) return type;
  return std::nullopt;
}

// Reads from the file's current position in 1 MiB chunks until Read returns 0; the 32-byte digest
// becomes 64 hex characters.
Result<std::string> HashFile(File& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Failf("sha256: cannot start a digest");
  auto buf = std::make_unique<char[]>(1 << 20);
  while (true) {
    DOVRANE_ASSIGN(size_t n, file.Read(buf.get(), 1 << 20));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), n);
  }
  std::array<unsigned char, 32> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<Reader> VersionService::Open(const std::string& key, int64_t offset, int64_t length) {
  return ctx_.Store().Get(key, offset, length);
}

Result<std::string> VersionService::ReadObject(const std::string& key) {
  DOVRANE_ASSIGN(Reader r, ctx_.Store().Get(key, 0, -1));
  std::string out;
  char buf[64 << 10];
  Status read = Ok();
  // Stops at the cap, so a larger object yields only its first kMaxDocumentBytes bytes, without an
  // error.
  while (out.size() < kMaxDocumentBytes) {
    // Never asks past the cap: with 1,000,000 bytes held it asks min(65536, 48576) = 48576.
    auto n = r->Read(buf, std::min(sizeof buf, kMaxDocumentBytes - out.size()));
    if (!n) {
      read = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // The reader is closed on both the error and the success path before the result is returned.
  r->Close();
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace dovrane::service
