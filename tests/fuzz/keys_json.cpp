// Fuzzes the keys.json decoder (ParseKeyList), the "issued" reader that
// compares stored documents (KeyListIssued) and the choice of an app's keys
// (KeysFor). A list that decodes is unexpired at the time given and expired
// at its own expiry; it comes back member for member from the text the
// keyring command would write of it; its keys for an app are those that
// name the app, in document order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing/documents.h"
#include "util/strings.h"

using namespace dovrane;
using namespace dovrane::signing;

namespace {

[[noreturn]] void fault() { std::abort(); }

const Time kNow = FromUnix(1772366400);  // 2026-03-01T12:00:00Z

bool sameKeys(const KeyList& a, const KeyList& b) {
  if (a.Issued != b.Issued || a.Expires != b.Expires || a.Keys.size() != b.Keys.size()) return false;
  for (size_t i = 0; i < a.Keys.size(); ++i) {
    const Key &x = a.Keys[i], &y = b.Keys[i];
    if (x.ID != y.ID || x.Name != y.Name || x.PublicKey != y.PublicKey || x.Apps != y.Apps) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ParseKeyList(text, kNow);
  if (!list) {
    if (!list.error().message().starts_with("keys.json")) fault();
    return 0;
  }
  if (list->Expires <= kNow) fault();
  auto late = ParseKeyList(text, list->Expires);
  if (late || !late.error().message().starts_with("keys.json expired at ")) fault();

  auto issued = KeyListIssued(text);
  if (!issued || issued->first != list->Issued || issued->second != list->IssuedOffset) fault();

  std::string written = list->JSON();
  auto back = ParseKeyList(written, kNow);
  if (!back || !sameKeys(*back, *list) || back->JSON() != written) fault();

  for (const Key& k : list->Keys)
    for (const std::string& app : k.Apps) {
      std::vector<std::string> ids;
      for (const Key& other : list->Keys)
        for (const std::string& a : other.Apps)
          if (a == app) ids.push_back(ToUpper(other.ID));
      auto keys = KeysFor(*list, app);
      if (keys.size() != ids.size()) fault();
      for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i].IdText() != ids[i]) fault();
    }
  return 0;
}
