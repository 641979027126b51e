// Fuzzes the signed documents' readers: ParseManifest (and the canonical
// writer on what it returns) and ParseKeyList. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signing/documents.h"

using namespace dovrane::signing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto m = ParseManifest(text);
    if (m) {
      // The canonical form of a parsed manifest is itself canonical.
      std::string canon = m->Canonical();
      auto again = ParseManifest(canon);
      if (!again || again->Canonical() != canon) __builtin_trap();
    }
  } else {
    auto list = ParseKeyList(text, dovrane::FromUnix(1772366400));
    if (list) (void)KeysFor(*list, "app");
  }
  return 0;
}
