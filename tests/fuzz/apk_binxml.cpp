// Fuzzes the Android binary-XML decoder and the manifest reading on top of
// it: string pools (UTF-8 and UTF-16), the resource map, element and
// attribute chunks, attribute text forms and the cleaning of text.
#include <cstdint>
#include <string>

#include "apk/binxml.h"
#include "apk/manifest.h"

using namespace dovrane::apk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = ParseBinaryXml(bytes);
  if (!doc) return 0;
  for (size_t i = 0; i < doc->attributes.size() && i < 64; i++) (void)attributeText(*doc, doc->attributes[i]);
  auto m = decodeManifest(*doc, nullptr);
  if (!m) return 0;
  for (const Attr* a : {&m->Package, &m->Split, &m->VersionCode, &m->VersionCodeMajor, &m->VersionName,
                        &m->IsSplitRequired, &m->MinSDK, &m->TargetSDK, &m->Label, &m->TestOnly}) {
    (void)text(*a, 128);
    (void)a->Int32();
    (void)a->Bool();
  }
  return 0;
}
