// Finding the APK Signing Block. Android looks for it immediately before the
// central directory, which must end exactly where the end record starts; the
// checks below are the ones that keep a file from being read one way here and
// another way on a device.
#include <algorithm>
#include <string>

#include "apk/bytes.h"
#include "apk/signature.h"

namespace dovrane::apk {

namespace {

constexpr int64_t kEocdSize = 22;
constexpr int64_t kMaxTail = kEocdSize + 65535;
constexpr uint32_t kEocdSignature = 0x06054b50;
constexpr std::string_view kMagic{"APK Sig Block 42", 16};

Error v1Only() {
  return invalid("not signed with APK Signature Scheme v2 or v3 (a v1-only signature is not enough)");
}
Error blockMalformed() { return invalid("the APK signing block is malformed"); }

bool isScheme(uint32_t id) { return id == kSchemeV2 || id == kSchemeV3 || id == kSchemeV31; }

// The end record is the last signature whose comment length accounts for
// every byte after it: anything else is data Android would not accept.
Result<ZipLayout> findEnd(const RandomAccess& r, int64_t size) {
  if (size < kEocdSize) return Fail(invalid("not an APK (too short)"));
  int64_t tailLen = std::min(size, kMaxTail);
  std::string tail(static_cast<size_t>(tailLen), '\0');
  DOVRANE_TRY(readFull(r, size - tailLen, tail.data(), tail.size()));
  for (int64_t i = tailLen - kEocdSize; i >= 0; i--) {
    const char* p = tail.data() + i;
    if (Le32(p) != kEocdSignature) continue;
    if (Le16(p + 20) != tailLen - i - kEocdSize) continue;
    ZipLayout z;
    z.eocdOffset = size - tailLen + i;
    z.cdSize = Le32(p + 12);
    z.cdOffset = Le32(p + 16);
    z.eocd = tail.substr(static_cast<size_t>(i));
    return z;
  }
  return Fail(invalid("not an APK (no end of central directory)"));
}

}  // namespace

Result<SigningBlock> signingBlock(const RandomAccess& r, int64_t size) {
  DOVRANE_ASSIGN(ZipLayout z, findEnd(r, size));
  if (z.cdOffset + z.cdSize != z.eocdOffset)
    return Fail(invalid("the zip's central directory is not where its end says (zip64 or extra data)"));
  if (z.cdOffset < 32) return Fail(v1Only());
  char footer[24];
  DOVRANE_TRY(readFull(r, z.cdOffset - 24, footer, sizeof footer));
  if (std::string_view(footer + 8, 16) != kMagic) return Fail(v1Only());

  uint64_t blockSize = Le64(footer);
  if (blockSize < 24 || blockSize > static_cast<uint64_t>(kMaxSigningBlock) ||
      static_cast<int64_t>(blockSize) + 8 > z.cdOffset)
    return Fail(blockMalformed());
  z.blockStart = z.cdOffset - static_cast<int64_t>(blockSize) - 8;
  std::string block(static_cast<size_t>(blockSize) + 8, '\0');
  DOVRANE_TRY(readFull(r, z.blockStart, block.data(), block.size()));
  if (Le64(block.data()) != blockSize) return Fail(blockMalformed());

  SigningBlock out;
  Cursor pairs(std::string_view(block).substr(8, static_cast<size_t>(blockSize) - 24));
  while (!pairs.Empty()) {
    uint64_t len;
    if (!pairs.U64(len) || len < 4 || len > pairs.Remaining()) return Fail(blockMalformed());
    uint32_t id;
    std::string_view value;
    pairs.U32(id);
    pairs.Bytes(static_cast<size_t>(len) - 4, value);
    auto [it, inserted] = out.pairs.try_emplace(id, value);
    if (!inserted) {
      if (isScheme(id)) return Fail(invalid("the APK signing block holds a signature scheme twice"));
      it->second = std::string(value);
    }
  }
  out.layout = std::move(z);
  return out;
}

Result<Signer> verifySignature(const RandomAccess& r, int64_t size) {
  DOVRANE_ASSIGN(SigningBlock sb, signingBlock(r, size));
  if (sb.pairs.count(kSchemeV31))
    return Fail(invalid(
        "the APK rotates its signing key for Android 13+ (signature scheme v3.1); an app pins one "
        "certificate \u2014 publish a build signed without key rotation"));
  if (auto v3 = sb.pairs.find(kSchemeV3); v3 != sb.pairs.end())
    return verifyScheme(r, sb.layout, v3->second, 3);
  if (auto v2 = sb.pairs.find(kSchemeV2); v2 != sb.pairs.end())
    return verifyScheme(r, sb.layout, v2->second, 2);
  return Fail(v1Only());
}

}  // namespace dovrane::apk
