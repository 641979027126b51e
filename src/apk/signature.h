// APK Signature Scheme v2/v3 verification, the internal half of Inspect:
// locating the APK Signing Block from the zip's end record, checking its
// framing, verifying one signer's signature, certificate and the chunked
// content digest over the whole file. Exposed here for the tests and fuzz
// targets; the service calls only Inspect (apk.h).
//
// Thread-safe: no shared state; contentDigest reads from several threads of
// its own and joins them before it returns.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "apk/apk.h"

namespace dovrane::apk {

// "invalid apk: <message>", of kind ErrInvalidAPK.
template <typename... Args>
Error invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Of(ErrInvalidAPK, fmt::format(f, std::forward<Args>(args)...));
}
// The one error for every structural fault inside a scheme block.
const Error& malformedSignature();

// Reads exactly n bytes at offset; anything less is "the file cannot be read".
Status readFull(const RandomAccess& r, int64_t offset, char* buf, size_t n);

inline constexpr uint32_t kSchemeV2 = 0x7109871a;
inline constexpr uint32_t kSchemeV3 = 0xf05368c0;
inline constexpr uint32_t kSchemeV31 = 0x1b93ad61;
inline constexpr int64_t kMaxSigningBlock = 16 << 20;
inline constexpr int64_t kChunkSize = 1 << 20;
inline constexpr int64_t kMaxChunks = 2097152;

struct ZipLayout {
  int64_t blockStart = 0;
  int64_t cdOffset = 0;
  int64_t cdSize = 0;
  int64_t eocdOffset = 0;
  std::string eocd;  // from its signature to the end of the file
};

struct SigningBlock {
  ZipLayout layout;
  std::map<uint32_t, std::string> pairs;  // ID -> value
};

struct Signer {
  std::string certSHA256;
  std::string subject;
  int scheme = 0;
};

enum class DigestAlg { kSHA256, kSHA512 };

Result<SigningBlock> signingBlock(const RandomAccess& r, int64_t size);
Result<Signer> verifySignature(const RandomAccess& r, int64_t size);
Result<Signer> verifyScheme(const RandomAccess& r, const ZipLayout& layout, std::string_view block,
                            int scheme);
// Rank of a signature algorithm ID; 0 for one that is never verified.
int algorithmRank(uint32_t id);
// Verifies sig over data with a DER SubjectPublicKeyInfo.
Status verify(uint32_t algorithm, std::string_view publicKeyDER, std::string_view data,
              std::string_view sig);
Result<std::string> contentDigest(const RandomAccess& r, const ZipLayout& layout, DigestAlg alg);
std::string certDigest(std::string_view der);

// The first n code points of s (taken as UTF-8; a stray byte counts one).
std::string firstChars(std::string_view s, size_t n);

// Hash helpers over OpenSSL, shared with the content digest.
std::string digestBytes(DigestAlg alg, std::string_view data);

}  // namespace dovrane::apk
