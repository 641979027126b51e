// Fuzzes the reader of S3 and STS answers (ParseXml) and what the S3 driver
// reads with it: listing pages (ParseListPage) and error documents
// (ErrorDocument, ServiceError). A document read stays inside the depth and
// element bounds, and the tree written back as XML (text escaped) reads as
// the same tree; a listing page read has a non-empty key and a size of zero
// or more for every object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/s3/client.h"
#include "storage/s3/xml.h"

using namespace dovrane;
using namespace dovrane::storage::s3;

namespace {

[[noreturn]] void fault() { std::abort(); }

// The elements of the tree and its depth.
void measure(const XmlElement& e, int depth, size_t& count, int& deepest) {
  ++count;
  if (depth > deepest) deepest = depth;
  for (const XmlElement& c : e.children) measure(c, depth + 1, count, deepest);
}

void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// The element as XML: its text first, then its children (the tree keeps
// no finer order).
void write(const XmlElement& e, std::string& out) {
  out += '<';
  out += e.name;
  out += '>';
  escapeInto(out, e.text);
  for (const XmlElement& c : e.children) write(c, out);
  out += "</";
  out += e.name;
  out += '>';
}

bool same(const XmlElement& a, const XmlElement& b) {
  if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto doc = ParseXml(in)) {
    size_t count = 0;
    int deepest = 0;
    measure(*doc, 1, count, deepest);
    if (count > kXmlMaxElements || deepest > kXmlMaxDepth) fault();
    std::string again;
    write(*doc, again);
    auto reread = ParseXml(again);
    if (!reread || !same(*doc, *reread)) fault();
  }

  if (auto page = ParseListPage(in)) {
    for (const auto& o : page->objects)
      if (o.key.empty() || o.size < 0) fault();
  }
  bool error = ErrorDocument(in).has_value();
  Error e = ServiceError("GetObject", "k", 500, {}, in);
  if (e.message().empty() || (error && e.message().find("HTTP 500") == std::string::npos)) fault();
  return 0;
}
