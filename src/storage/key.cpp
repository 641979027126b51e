/*
 * Accepts a key only when it is 1 to 512 bytes of slash-separated segments made of letters,
 * digits, '.', '_', '+' and '-'.
 */
#include "storage/storage.h"

namespace dovrane::storage {

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view seg = key.substr(start, end == key.npos ? key.npos : end - start);
    // An empty segment means a leading, trailing or doubled slash; "." and ".." are refused too.
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
    if (end == key.npos) return true;
    start = end + 1;
  }
}

}  // namespace dovrane::storage
