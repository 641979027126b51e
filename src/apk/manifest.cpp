/*
 * Reads the manifest entry and the optional resources.arsc from the zip, parses the binary XML,
 * and lets decodeManifest gather the relevant attributes as Attr values. Each Attr keeps the
 * attribute's text and a pointer to the resource table. readManifest then converts those values to
 * typed fields through Text, Int32 and Bool, and refuses the APK on a bad package name, a split, a
 * test-only build or a missing versionCode. text() cleans the display strings before they are
 * stored. The table must outlive every Attr that points at it.
 */
#include "apk/manifest.h"

#include <fmt/format.h>

#include <cstring>

#include "apk/signature.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::apk {

namespace {

// An attribute with no resource ID must carry this namespace URI before ElementView::Android will
// match it by name.
constexpr std::string_view kAndroidNS = "http://schemas.android.com/apk/res/android";

// An attribute in the Android namespace. Android and its SDK tools find these
// by resource ID, not by name, so the ID decides; the name counts only for an
// attribute that has no ID.
struct AndroidAttr {
  std::string_view name;
  uint32_t id;
};
constexpr AndroidAttr kVersionCode{"versionCode", 0x0101021b};
constexpr AndroidAttr kVersionName{"versionName", 0x0101021c};
constexpr AndroidAttr kVersionCodeMajor{"versionCodeMajor", 0x01010576};
constexpr AndroidAttr kIsSplitRequired{"isSplitRequired", 0x01010591};
constexpr AndroidAttr kMinSdk{"minSdkVersion", 0x0101020c};
constexpr AndroidAttr kTargetSdk{"targetSdkVersion", 0x01010270};
constexpr AndroidAttr kLabel{"label", 0x01010001};
constexpr AndroidAttr kTestOnly{"testOnly", 0x01010272};

bool isIntType(uint8_t t) { return t >= res::kTypeIntDec && t <= res::kTypeLastInt; }

// attributeText writes references as "@0x" plus hex, so text that still has this prefix is an
// unresolved resource ID; only resolve checks the full 11-character shape.
bool isReference(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "@0x"; }

Result<int32_t> parseInt32(std::string_view s) {
  DOVRANE_ASSIGN(int64_t v, ParseInt64(s));
  // The range check turns input such as "3000000000" into an error instead of a wrapped negative
  // value.
  if (v < INT32_MIN || v > INT32_MAX) return Failf("value out of range: {}", Quote(s));
  return static_cast<int32_t>(v);
}

// Pairs an element with its document so that pool-indexed names can be compared with text; it
// holds references, so the document must outlive the view.
class ElementView {
 public:
  ElementView(const XmlDocument& doc, const XmlElement& el) : doc_(doc), el_(el) {}

  bool Is(std::string_view name) const {
    return el_.ns == kNoString && doc_.strings.Equals(el_.name, name);
  }
  // An attribute whose resource ID equals want.id wins regardless of its name. Only when none does
  // is an ID-less attribute in the Android namespace matched by name. A right-named attribute with
  // a different nonzero ID is never returned.
  const XmlAttribute* Android(const AndroidAttr& want) const {
    for (size_t i = 0; i < el_.attributeCount; i++) {
      const XmlAttribute& a = at(i);
      if (a.resId == want.id) return &a;
    }
    for (size_t i = 0; i < el_.attributeCount; i++) {
      const XmlAttribute& a = at(i);
      if (a.resId == 0 && a.ns != kNoString && doc_.strings.Equals(a.ns, kAndroidNS) &&
          doc_.strings.Equals(a.name, want.name))
        return &a;
    }
    return nullptr;
  }
  const XmlAttribute* Plain(std::string_view name) const {
    for (size_t i = 0; i < el_.attributeCount; i++) {
      const XmlAttribute& a = at(i);
      if (a.ns == kNoString && doc_.strings.Equals(a.name, name)) return &a;
    }
    return nullptr;
  }

 private:
  // All elements share one attribute array, and at() throws on an index past its end; Inspect
  // turns any such throw into a refusal.
  const XmlAttribute& at(size_t i) const { return doc_.attributes.at(el_.firstAttribute + i); }
  const XmlDocument& doc_;
  const XmlElement& el_;
};

bool isUnicodeSpace(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Covers C0 controls, DEL and C1 controls, so text() also drops tabs and newlines inside a value.
bool isControl(int r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$, at most 255 bytes
bool validPackageName(std::string_view s) {
  if (s.size() > 255) return false;
  int segments = 0;
  // For example, "com.example" passes, "app" fails with one segment, and "com..app" or "com.1app"
  // fails on an empty or digit-led segment.
  for (const std::string& seg : Split(s, ".")) {
    if (seg.empty() || !isLetter(seg[0])) return false;
    for (char c : seg)
      if (!isLetter(c) && !isDigit(c) && c != '_') return false;
    segments++;
  }
  return segments >= 2;
}

}  // namespace

// Any type without a case of its own is printed as signed decimal if it is an integer type,
// otherwise as its raw pool string, and as unsigned decimal when it has no raw string.
std::string attributeText(const XmlDocument& doc, const XmlAttribute& a) {
  switch (a.type) {
    case res::kTypeString: return doc.strings.At(a.data);
    case res::kTypeReference:
    case res::kTypeDynamicReference: return fmt::format("@0x{:08X}", a.data);
    case res::kTypeAttribute: return fmt::format("?0x{:08X}", a.data);
    case res::kTypeIntBoolean: return a.data != 0 ? "true" : "false";
    case res::kTypeFloat: {
      float f;
      // The 32 data bits are the float's bit pattern; memcpy reinterprets them without violating
      // aliasing rules.
      std::memcpy(&f, &a.data, sizeof f);
      return fmt::format("{}", f);
    }
    default:
      if (isIntType(a.type)) return std::to_string(static_cast<int32_t>(a.data));
      if (a.raw != kNoString) return doc.strings.At(a.raw);
      return std::to_string(a.data);
  }
}

// Builds the ID four bits per hex digit, accepting either case, from characters 3 to 10; for
// example, "@0x0000001A" gives 26. Any length other than 11, or a non-hex digit, is an error.
Result<ResValue> Attr::resolve() const {
  uint32_t id = 0;
  bool ok = text_->size() == 11;
  for (size_t i = 3; ok && i < 11; i++) {
    char c = (*text_)[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    ok = d >= 0;
    id = (id << 4) | static_cast<uint32_t>(d & 0xF);
  }
  if (!ok) return Failf("bad resource reference {}", Quote(*text_));
  // With no table, because resources.arsc was absent or unparsable, every reference fails, and
  // callers using value_or fall back to their default.
  if (!table_) return Failf("no resource table for {}", *text_);
  std::optional<ResValue> v = table_->Resolve(id);
  if (!v) return Failf("resource {} not found", *text_);
  return *v;
}

Result<std::string> Attr::Text() const {
  if (!text_) return std::string();
  if (!isReference(*text_)) return *text_;
  DOVRANE_ASSIGN(ResValue v, resolve());
  if (v.type == res::kTypeString) return v.text;
  if (v.type == res::kTypeIntBoolean) return std::string(v.data ? "true" : "false");
  if (isIntType(v.type)) return std::to_string(static_cast<int32_t>(v.data));
  return std::to_string(v.data);
}

Result<int32_t> Attr::Int32() const {
  if (!text_) return 0;
  if (!isReference(*text_)) return parseInt32(*text_);
  DOVRANE_ASSIGN(ResValue v, resolve());
  // A reference that resolves to a boolean is refused even if its type lies in the integer range.
  if (!isIntType(v.type) || v.type == res::kTypeIntBoolean) return Failf("resource {} is not an integer", *text_);
  return static_cast<int32_t>(v.data);
}

Result<bool> Attr::Bool() const {
  if (!text_) return false;
  if (!isReference(*text_)) return ParseBool(*text_);
  DOVRANE_ASSIGN(ResValue v, resolve());
  if (v.type != res::kTypeIntBoolean) return Failf("resource {} is not a boolean", *text_);
  return v.data != 0;
}

Result<Manifest> decodeManifest(const XmlDocument& doc, const ResourceTable* table) {
  // The first element is taken as the root; depth 1 is the root and depth 2 its direct children.
  const XmlElement& rootEl = doc.elements.front();
  ElementView root(doc, rootEl);
  if (!root.Is("manifest")) return Failf("the root element is not <manifest>");
  auto attr = [&](const XmlAttribute* a) {
    return a ? Attr(attributeText(doc, *a), table) : Attr(std::nullopt, table);
  };
  Manifest m;
  m.Package = attr(root.Plain("package"));
  m.Split = attr(root.Plain("split"));
  m.VersionCode = attr(root.Android(kVersionCode));
  m.VersionCodeMajor = attr(root.Android(kVersionCodeMajor));
  m.VersionName = attr(root.Android(kVersionName));
  m.IsSplitRequired = attr(root.Android(kIsSplitRequired));
  // A later <uses-sdk> or <application> overrides what an earlier one set,
  // as when Android parses them in turn. Only the winners are turned into
  // text: there may be many such elements.
  const XmlAttribute *minSdk = nullptr, *targetSdk = nullptr, *label = nullptr, *testOnly = nullptr;
  // The loop stops at the first element back at depth 1 or less. Deeper descendants are skipped,
  // so a <uses-sdk> nested inside <application> is ignored.
  for (size_t i = 1; i < doc.elements.size() && doc.elements[i].depth > 1; i++) {
    if (doc.elements[i].depth != 2) continue;
    ElementView child(doc, doc.elements[i]);
    // Overwrites only when this element carries the attribute, so a later <uses-sdk> without
    // targetSdkVersion keeps the earlier value.
    auto take = [&](const XmlAttribute*& field, const AndroidAttr& want) {
      if (const XmlAttribute* a = child.Android(want)) field = a;
    };
    if (child.Is("uses-sdk")) {
      take(minSdk, kMinSdk);
      take(targetSdk, kTargetSdk);
    } else if (child.Is("application")) {
      take(label, kLabel);
      take(testOnly, kTestOnly);
    }
  }
  m.MinSDK = attr(minSdk);
  m.TargetSDK = attr(targetSdk);
  m.Label = attr(label);
  m.TestOnly = attr(testOnly);
  return m;
}

std::string text(const Attr& a, size_t n) {
  auto r = a.Text();
  // The whole string is checked as UTF-8 before trimming, so one bad byte anywhere gives "" rather
  // than a partial value.
  if (!r || isReference(*r)) return "";
  std::string_view s = *r;
  for (size_t i = 0; i < s.size();) {
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) return "";
    i += static_cast<size_t>(len);
  }
  auto runeAt = [&](size_t i) { return DecodeRune(s, i); };
  while (!s.empty() && isUnicodeSpace(runeAt(0).first)) s.remove_prefix(static_cast<size_t>(runeAt(0).second));
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last code point; "Café"
    // followed by U+3000 loses its last three bytes.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    if (!isUnicodeSpace(runeAt(start).first)) break;
    s = s.substr(0, start);
  }
  std::string out;
  size_t kept = 0;
  // n counts kept code points, not bytes, and skipped control characters don't count; "a\tb" with
  // n = 2 gives "ab".
  for (size_t i = 0; i < s.size() && kept < n;) {
    auto [rune, len] = runeAt(i);
    if (!isControl(rune)) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      kept++;
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

Result<Info> readManifest(const ZipArchive& zip) {
  DOVRANE_ASSIGN(std::optional<std::string> xml, readEntry(zip, "AndroidManifest.xml", kManifestLimit));
  if (!xml) return Fail(invalid("not an APK (no AndroidManifest.xml)"));
  DOVRANE_ASSIGN(std::optional<std::string> arsc, readEntry(zip, "resources.arsc", kResourcesLimit));
  // Without a usable table, reference-valued attributes fail to resolve instead of the whole
  // manifest being refused.
  std::optional<ResourceTable> table;
  if (arsc) {
    if (auto t = ResourceTable::Parse(*arsc)) table = std::move(*t);
  }
  auto doc = ParseBinaryXml(*xml);
  if (!doc) return Fail(invalid("the manifest cannot be read"));
  auto decoded = decodeManifest(*doc, table ? &*table : nullptr);
  if (!decoded) return Fail(invalid("the manifest cannot be read"));
  const Manifest& m = *decoded;

  Info info;
  info.Package = m.Package.Text().value_or("");
  if (!validPackageName(info.Package)) return Fail(invalid("the manifest names no valid package"));
  std::string split = m.Split.Text().value_or("");
  if (!split.empty())
    return Fail(invalid("a split APK ({}) \u2014 upload a universal APK (one file with everything)",
                        Quote(firstChars(split, 64))));
  // value_or(false) treats an unreadable flag as unset rather than refusing the APK.
  if (m.IsSplitRequired.Bool().value_or(false))
    return Fail(invalid("the app needs split APKs \u2014 upload a universal APK (one file with everything)"));
  if (m.TestOnly.Bool().value_or(false))
    return Fail(invalid("a test-only build (Android Studio's Run) \u2014 Android installs it only over adb; "
                        "build the APK with Build \u203a Build APK(s) or a release build"));
  auto code = m.VersionCode.Int32();
  // An absent versionCode reads as 0 and passes here; the <= 0 test below refuses it unless a
  // major part is set.
  if (!code || *code < 0) return Fail(invalid("the manifest has no versionCode"));
  int64_t major = m.VersionCodeMajor.Int32().value_or(0);
  // The major value fills the upper 32 bits and the code the lower 32 as unsigned. Major 1 with
  // code 5 gives 4294967301; major -1 with code 5 gives -4294967291, which is refused next.
  info.VersionCode = major * (int64_t{1} << 32) + static_cast<int64_t>(static_cast<uint32_t>(*code));
  if (info.VersionCode <= 0) return Fail(invalid("the manifest has no versionCode"));
  info.VersionName = text(m.VersionName, 128);
  info.Label = text(m.Label, 128);
  auto minSdk = m.MinSDK.Int32();
  // Defaults to 1 when the minimum SDK is absent, unreadable or not positive; the target SDK
  // defaults to 0 in the same cases.
  info.MinSDK = minSdk && *minSdk > 0 ? *minSdk : 1;
  auto targetSdk = m.TargetSDK.Int32();
  info.TargetSDK = targetSdk && *targetSdk > 0 ? *targetSdk : 0;
  return info;
}

}  // namespace dovrane::apk
