// Fuzzes the channel manifest decoder (ParseManifest) and the canonical
// writer on what it returns. A manifest that decodes must come back from its
// canonical bytes member for member, and those bytes must be a fixed point:
// the server and the CI client compare them byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing/documents.h"

using namespace dovrane::signing;

namespace {

[[noreturn]] void fault() { std::abort(); }

bool same(const Manifest& a, const Manifest& b) {
  return a.App == b.App && a.Channel == b.Channel && a.Serial == b.Serial && a.Issued == b.Issued &&
         a.Expires == b.Expires && a.Version == b.Version && a.VersionCode == b.VersionCode &&
         a.SumsSHA256 == b.SumsSHA256 && a.Yanked == b.Yanked && a.Provenance.Commit == b.Provenance.Commit &&
         a.Provenance.Pipeline == b.Provenance.Pipeline && a.Provenance.Tag == b.Provenance.Tag &&
         a.Rollout == b.Rollout && (a.Rollout == 0 || a.From == b.From);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifest(text);
  if (!m) {
    if (m.error().message().empty()) fault();
    return 0;
  }
  std::string canon = m->Canonical();
  if (!canon.starts_with("{\n  \"app\": ") || !canon.ends_with("}") || canon.ends_with("\n}\n")) fault();
  auto again = ParseManifest(canon);
  if (!again || !same(*again, *m) || again->Canonical() != canon) fault();
  return 0;
}
