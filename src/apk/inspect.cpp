// Inspect: the manifest first (what is published), then the signature (who
// published it). Any fault inside the decoders ends as a refusal: an APK is
// outside input, and no input may take the process down.
#include <exception>

#include "apk/apk.h"
#include "apk/manifest.h"
#include "apk/signature.h"
#include "apk/zip.h"

namespace dovrane::apk {

namespace {

Result<Info> inspect(const RandomAccess& reader, int64_t size) {
  auto zip = ZipArchive::Open(reader, size);
  if (!zip) return Fail(invalid("not an APK (not a zip archive)"));
  DOVRANE_ASSIGN(Info info, readManifest(*zip));
  DOVRANE_ASSIGN(Signer signer, verifySignature(reader, size));
  info.SigningCertSHA256 = std::move(signer.certSHA256);
  info.SigningCertSubject = std::move(signer.subject);
  info.Scheme = signer.scheme;
  return info;
}

}  // namespace

Result<Info> Inspect(const RandomAccess& reader, int64_t size) {
  try {
    return inspect(reader, size);
  } catch (...) {
    return Fail(invalid("the manifest cannot be read"));
  }
}

}  // namespace dovrane::apk
