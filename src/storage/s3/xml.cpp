/*
 * Turns a document into an XmlElement tree through expat callbacks that share one XmlBuild: a
 * start tag appends an element under the innermost open one and pushes it, an end tag pops it,
 * character data goes to the innermost open element, and a doctype start stops parsing. Each start
 * tag is checked against the element and depth limits, and the first refusal reason is kept so
 * ParseXml reports it instead of expat's own message. Lookups then walk the finished tree by local
 * name.
 */
#include "storage/s3/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

// Separates a namespace's URI from the local name in the names expat
// reports; a byte no name can hold.
constexpr char kNamespaceSeparator = '\x01';

struct XmlBuild {
  XML_Parser parser = nullptr;
  XmlElement root;
  std::vector<XmlElement*> open;  // the path from the root to the current element
  size_t elements = 0;
  bool rootSeen = false;
  std::string refusal;  // why the build stopped the parser, if it did

  void stop(std::string why) {
    // Keeps the first reason only; the stop is not resumable, so XML_Parse then returns an error.
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL xmlStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<XmlBuild*>(data);
  // Counted before the test, so exactly kXmlMaxElements elements pass; the depth test likewise
  // allows 32 open levels, the root being the first.
  if (++b->elements > kXmlMaxElements) return b->stop(fmt::format("more than {} elements", kXmlMaxElements));
  if (static_cast<int>(b->open.size()) >= kXmlMaxDepth)
    return b->stop(fmt::format("elements nested deeper than {}", kXmlMaxDepth));
  std::string_view full(name);
  size_t sep = full.rfind(kNamespaceSeparator);
  // Namespaced names arrive as URI, separator, local name; names without a namespace have no
  // separator and are kept whole.
  std::string local(sep == std::string_view::npos ? full : full.substr(sep + 1));
  XmlElement* e;
  if (b->open.empty()) {
    // expat refuses a second root element itself.
    b->rootSeen = true;
    e = &b->root;
  } else {
    // Only the innermost element's children grow, and its earlier children are already closed, so
    // the ancestor pointers in open stay valid when this vector reallocates.
    b->open.back()->children.push_back(XmlElement{});
    e = &b->open.back()->children.back();
  }
  e->name = std::move(local);
  b->open.push_back(e);
}

void XMLCALL xmlEnd(void* data, const XML_Char*) { static_cast<XmlBuild*>(data)->open.pop_back(); }

void XMLCALL xmlText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<XmlBuild*>(data);
  // expat may split one run of text over several calls, hence the append; text outside every
  // element is dropped.
  if (!b->open.empty()) b->open.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL xmlDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlBuild*>(data)->stop("document type declarations are not accepted");
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

const XmlElement* findIn(const XmlElement& e, std::string_view name) {
  for (const XmlElement& c : e.children) {
    if (c.name == name) return &c;
    // A child is tested before its own descendants, and a whole subtree before its later siblings;
    // e itself is never a match.
    if (const XmlElement* below = findIn(c, name)) return below;
  }
  return nullptr;
}

}  // namespace

const XmlElement* XmlElement::Child(std::string_view n) const {
  for (const XmlElement& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

std::optional<std::string> XmlElement::ChildText(std::string_view n) const {
  if (const XmlElement* c = Child(n)) return c->text;
  return std::nullopt;
}

const XmlElement* XmlElement::Find(std::string_view n) const { return findIn(*this, n); }

std::optional<std::string> XmlElement::FindText(std::string_view n) const {
  if (const XmlElement* c = Find(n)) return c->text;
  return std::nullopt;
}

Result<XmlElement> ParseXml(std::string_view doc) {
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  doc = TrimSpace(doc);
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parser) return Failf("xml: out of memory");
  XmlBuild b;
  b.parser = parser.get();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, xmlStart, xmlEnd);
  XML_SetCharacterDataHandler(b.parser, xmlText);
  XML_SetStartDoctypeDeclHandler(b.parser, xmlDoctype);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes an int length: long documents go in pieces.
  constexpr size_t kPiece = 1 << 20;
  bool ok = true;
  do {
    size_t n = std::min(doc.size(), kPiece);
    bool last = n == doc.size();
    // The do-while sends even an empty document once with the final flag so expat reports it; 2.5
    // MiB goes as 1 MiB, 1 MiB, then a final 0.5 MiB.
    ok = XML_Parse(b.parser, doc.data(), static_cast<int>(n), last) == XML_STATUS_OK;
    doc.remove_prefix(n);
  } while (ok && !doc.empty());
  // rootSeen also catches a parse that succeeded without any element.
  if (!ok || !b.rootSeen) {
    std::string what = !b.refusal.empty() ? b.refusal : XML_ErrorString(XML_GetErrorCode(b.parser));
    // expat counts columns from zero.
    return Failf("xml: {} at line {}, column {}", what, XML_GetCurrentLineNumber(b.parser),
                 XML_GetCurrentColumnNumber(b.parser) + 1);
  }
  return std::move(b.root);
}

std::optional<XmlElement> ErrorDocument(std::string_view doc) {
  auto root = ParseXml(doc);
  if (!root || (root->name != "Code" && !root->Find("Code"))) return std::nullopt;
  return std::move(*root);
}

}  // namespace dovrane::storage::s3
