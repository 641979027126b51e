// Manifest reading: which attributes are read, how references resolve, what
// is refused and in which order. Each case builds its own manifest.
#include <functional>

#include "apk/apk_builder.h"
#include "apk/manifest.h"
#include "support/testing.h"

namespace dovrane::apk::testing {
namespace {

// Tests compare the full refusal text, so any change in the inspector's wording fails here.
const char* kNoPackage = "invalid apk: the manifest names no valid package";
const char* kNoVersion = "invalid apk: the manifest has no versionCode";
const char* kUnreadable = "invalid apk: the manifest cannot be read";
const char* kTestOnly =
    "invalid apk: a test-only build (Android Studio's Run) \u2014 Android installs it only over adb; build the "
    "APK with Build \u203a Build APK(s) or a release build";
const char* kNeedsSplits =
    "invalid apk: the app needs split APKs \u2014 upload a universal APK (one file with everything)";

// Takes the name already quoted, because quoting, cutting and escaping are part of what the split
// cases check.
std::string splitMessage(const std::string& quoted) {
  return "invalid apk: a split APK (" + quoted + ") \u2014 upload a universal APK (one file with everything)";
}

// An APK signed over this manifest (and table), inspected.
Result<Info> inspectManifest(const XElem& m, const std::optional<std::string>& arsc = std::nullopt, bool utf8 = false) {
  // The manifest is deflated in the zip and signed by the default v3 RSA signer, so only the
  // manifest and the table vary between cases.
  return InspectBytes(SignApk(ApkZip(BuildBinaryXml(m, utf8), arsc)));
}
std::string outcome(const XElem& m, const std::optional<std::string>& arsc = std::nullopt) {
  auto r = inspectManifest(m, arsc);
  return r ? "accepted" : r.error().message();
}

// Starts from BasicManifest, whose package and versionCode 7 pass, so the edit alone decides the
// outcome.
XElem with(const std::function<void(XElem&)>& edit) {
  XElem m = BasicManifest();
  edit(m);
  return m;
}
// Replaces the whole attribute with a plain string one, dropping any namespace or ID an earlier
// edit set.
void setPackage(XElem& m, const std::string& p) { AttrOf(m, "package") = Plain("package", p); }
void removeAttr(XElem& el, const std::string& name) {
  std::erase_if(el.attrs, [&](const XAttr& a) { return a.name == name; });
}

// Strings 0x7f010000.., integers 0x7f020000.. (default configuration).
std::string table(std::vector<std::optional<ArscValue>> strings, std::vector<std::optional<ArscValue>> ints = {}) {
  // String type 1 and integer type 2 in package 0x7f give resources 0x7f01EEEE and 0x7f02EEEE,
  // where EEEE is the vector index.
  std::vector<ArscType> types = {{1, "string", {{"", std::move(strings)}}}};
  if (!ints.empty()) types.push_back({2, "integer", {{"", std::move(ints)}}});
  return BuildArsc(types);
}

// "a." plus 253 letters is 255 characters and passes; one more letter fails. The other refusals:
// no dot, a segment starting with a digit or an underscore, an empty segment, a hyphen, and a
// non-ASCII letter.
TEST(Manifest, PackageNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.b_c.D9", true},       {"com.example.app", true}, {"nodot", false},     {"com.1abc", false},
      {"_a.b", false},          {"a..b", false},           {"a.b.", false},      {"", false},
      {"a.b-c", false},         {"a." + std::string(253, 'b'), true},           {"a." + std::string(254, 'b'), false},
      {"\u00e4.b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(with([&](XElem& m) { setPackage(m, c.name); })), c.ok ? "accepted" : kNoPackage);
  }
  EXPECT_EQ(outcome(with([](XElem& m) { removeAttr(m, "package"); })), kNoPackage);
  // The package attribute carries no namespace.
  EXPECT_EQ(outcome(with([](XElem& m) { AttrOf(m, "package").ns = kAndroidNS; })), kNoPackage);
}

TEST(Manifest, VersionCodes) {
  auto code = [](std::function<void(XElem&)> edit, const std::optional<std::string>& arsc = std::nullopt) {
    auto r = inspectManifest(with(edit), arsc);
    return r ? std::to_string(r->VersionCode) : r.error().message();
  };
  auto major = [](int32_t v) { return AInt("versionCodeMajor", kIdVersionCodeMajor, v); };
  auto setCode = [](XAttr a) { return [a](XElem& m) { AttrOf(m, "versionCode") = a; }; };
  // Zero and negative codes are refused on their own. A missing code counts as 0 yet passes once a
  // major makes the total nonzero.
  EXPECT_EQ(code(setCode(AInt("versionCode", kIdVersionCode, 0))), kNoVersion);
  EXPECT_EQ(code(setCode(AInt("versionCode", kIdVersionCode, -1))), kNoVersion);
  EXPECT_EQ(code([](XElem& m) { removeAttr(m, "versionCode"); }), kNoVersion);
  // versionCodeMajor fills the high 32 bits: major 1 alone gives 1<<32 = 4294967296, and with code
  // 5 it gives 4294967301.
  EXPECT_EQ(code([&](XElem& m) { removeAttr(m, "versionCode"); m.attrs.push_back(major(1)); }), "4294967296");
  EXPECT_EQ(code([&](XElem& m) { AttrOf(m, "versionCode").data = 5; m.attrs.push_back(major(1)); }), "4294967301");
  // A negative major refuses the whole code, while a string major (next case) is ignored and 7
  // stands.
  EXPECT_EQ(code([&](XElem& m) { AttrOf(m, "versionCode").data = 5; m.attrs.push_back(major(-1)); }), kNoVersion);
  EXPECT_EQ(code([&](XElem& m) {
              m.attrs.push_back(AStr("versionCodeMajor", kIdVersionCodeMajor, "many"));
            }),
            "7");
  EXPECT_EQ(code(setCode(AInt("versionCode", kIdVersionCode, 2147483647))), "2147483647");
  // Decimal strings are parsed, but "1e3" is not accepted as a number.
  EXPECT_EQ(code(setCode(AStr("versionCode", kIdVersionCode, "12"))), "12");
  EXPECT_EQ(code(setCode(AStr("versionCode", kIdVersionCode, "1e3"))), kNoVersion);
  XAttr hex = AInt("versionCode", kIdVersionCode, 0x10);
  // The same data under type 0x11 also reads as 16.
  hex.type = 0x11;
  EXPECT_EQ(code(setCode(hex)), "16");
  // References resolve through the table; one that does not is no version.
  std::string t = table({StrValue("x")}, {IntValue(42)});
  // t holds 42 at entry 0 of type 2. Entry 5 does not exist, 0x7f010000 is a string, and without a
  // table nothing resolves; each of those is refused.
  EXPECT_EQ(code(setCode(ARef("versionCode", kIdVersionCode, 0x7f020000)), t), "42");
  EXPECT_EQ(code(setCode(ARef("versionCode", kIdVersionCode, 0x7f020005)), t), kNoVersion);
  EXPECT_EQ(code(setCode(ARef("versionCode", kIdVersionCode, 0x7f010000)), t), kNoVersion);  // a string
  EXPECT_EQ(code(setCode(ARef("versionCode", kIdVersionCode, 0x7f020000))), kNoVersion);     // no table
}

// Android finds its attributes by resource ID; the name counts only for an
// attribute without one.
TEST(Manifest, AttributesByResourceId) {
  auto code = [](std::function<void(XElem&)> edit) {
    auto r = inspectManifest(with(edit));
    return r ? std::to_string(r->VersionCode) : r.error().message();
  };
  // The resource ID alone finds the attribute, whatever its name.
  EXPECT_EQ(code([](XElem& m) {
              removeAttr(m, "versionCode");
              m.attrs.push_back(AInt("renamed", kIdVersionCode, 99));
            }),
            "99");
  // The right name with another attribute's ID is not read as versionCode.
  EXPECT_EQ(code([](XElem& m) { AttrOf(m, "versionCode").resId = kIdLabel; }), kNoVersion);
  // With ID 0 the name is used, but only while the android namespace is set.
  EXPECT_EQ(code([](XElem& m) { AttrOf(m, "versionCode").resId = 0; }), "7");
  EXPECT_EQ(code([](XElem& m) {
              AttrOf(m, "versionCode").resId = 0;
              AttrOf(m, "versionCode").ns = "";
            }),
            kNoVersion);
}

TEST(Manifest, RefusalsInOrder) {
  // split and isSplitRequired go on the root element, testOnly on the application element.
  auto split = [](std::string s) { return [s](XElem& m) { m.attrs.push_back(Plain("split", s)); }; };
  auto testOnly = [](bool v) { return [v](XElem& m) { ChildOf(m, "application").attrs.push_back(ABool("testOnly", kIdTestOnly, v)); }; };
  auto splitRequired = [](bool v) { return [v](XElem& m) { m.attrs.push_back(ABool("isSplitRequired", kIdIsSplitRequired, v)); }; };
  // Cases with two faults fix the order: package, then split, then isSplitRequired, then testOnly,
  // then versionCode. Split names are cut to 64 characters and quoted; a quote is backslashed, a
  // control byte is shown as \x01, and é is kept.
  struct Case {
    const char* name;
    std::vector<std::function<void(XElem&)>> edits;
    std::string want;
  } cases[] = {
      {"split", {split("config.arm64_v8a")}, splitMessage("\"config.arm64_v8a\"")},
      {"split name cut and quoted", {split(std::string(70, 's'))}, splitMessage("\"" + std::string(64, 's') + "\"")},
      {"split name escaped", {split("a\"b\x01\u00e9")}, splitMessage("\"a\\\"b\\x01\u00e9\"")},
      {"split requires splits", {splitRequired(true)}, kNeedsSplits},
      {"split not required", {splitRequired(false)}, "accepted"},
      {"test-only", {testOnly(true)}, kTestOnly},
      {"not test-only", {testOnly(false)}, "accepted"},
      {"package before split", {[](XElem& m) { setPackage(m, "bad"); }, split("x")}, kNoPackage},
      {"split before split-required", {splitRequired(true), split("x")}, splitMessage("\"x\"")},
      {"split-required before test-only", {testOnly(true), splitRequired(true)}, kNeedsSplits},
      {"test-only before version code", {testOnly(true), [](XElem& m) { AttrOf(m, "versionCode").data = 0; }}, kTestOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case applies its edits to a fresh BasicManifest in the order listed.
    XElem m = BasicManifest();
    for (auto& e : c.edits) e(m);
    EXPECT_EQ(outcome(m), c.want);
  }
}

TEST(Manifest, TextFieldsAndReferences) {
  auto label = [](XAttr a, const std::optional<std::string>& arsc = std::nullopt, bool utf8 = false) {
    XElem m = BasicManifest();
    // Replaces all application attributes with the one under test.
    ChildOf(m, "application").attrs = {a};
    auto r = inspectManifest(m, arsc, utf8);
    return r ? r->Label : "REFUSED " + r.error().message();
  };
  auto lbl = [](std::string s) { return AStr("label", kIdLabel, std::move(s)); };
  auto ref = [](uint32_t id) { return ARef("label", kIdLabel, id); };
  // Entry 0 is "Hello" and entry 1 refers to entry 0. Entry 2 refers to 0x7f010009, which the
  // table lacks, so a chain through it breaks.
  std::string t = table({StrValue("Hello"), ArscValue{0x01, 0x7f010000, ""}, ArscValue{0x01, 0x7f010009, ""}});
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"trimmed, control removed", label(lbl(" 1.2\a ")), "1.2"},
      {"unicode spaces trimmed", label(lbl("\u00a0\u2003Caf\u00e9\u3000")), "Caf\u00e9"},
      {"control inside removed, not re-trimmed", label(lbl("a\tb \x01")), "ab "},
      {"cut to 128", label(lbl(std::string(200, 'L'))), std::string(128, 'L')},
      {"cut counts characters", label(lbl(std::string(127, 'x') + "\u00e9\u00e9")), std::string(127, 'x') + "\u00e9"},
      {"surrogate pair kept", label(lbl("\U0001F600 app")), "\U0001F600 app"},
      {"invalid UTF-8 is empty", label(lbl("bad\xff"), std::nullopt, true), ""},
      {"reference resolves", label(ref(0x7f010000), t), "Hello"},
      {"reference to reference", label(ref(0x7f010001), t), "Hello"},
      {"reference chain broken", label(ref(0x7f010002), t), ""},
      {"unresolved reference", label(ref(0x7f010007), t), ""},
      {"no table", label(ref(0x7f010000)), ""},
      {"literal @0x text is a reference", label(lbl("@0x7f010000"), t), "Hello"},
      {"table that does not parse", label(ref(0x7f010000), std::string("garbage")), ""},
      {"absent", label(XAttr{"", "other", 0, 0x03, 0, "x"}), ""},
  };
  // Surrounding ASCII and Unicode spaces are trimmed, and control characters are removed, inside
  // too, without trimming again. The 128 cap counts characters, not bytes. In a UTF-8 pool,
  // undecodable text reads as empty. A broken reference, a missing table, a table that does not
  // parse, or no label all give "" rather than a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Manifest, ConfigurationChoice) {
  auto label = [](std::vector<ArscConfig> configs) {
    XElem m = BasicManifest();
    ChildOf(m, "application").attrs = {ARef("label", kIdLabel, 0x7f010000)};
    auto r = inspectManifest(m, BuildArsc({{1, "string", std::move(configs)}}));
    return r ? r->Label : r.error().message();
  };
  // A default configuration wins even when listed second. With none, the first configuration in
  // the table wins (fr before de, not alphabetical). A default whose entry is absent falls through
  // to de.
  EXPECT_EQ(label({{"fr", {StrValue("Bonjour")}}, {"", {StrValue("Hello")}}}), "Hello");
  EXPECT_EQ(label({{"fr", {StrValue("Bonjour")}}, {"de", {StrValue("Hallo")}}}), "Bonjour");
  EXPECT_EQ(label({{"", {std::nullopt}}, {"de", {StrValue("Hallo")}}}), "Hallo");
}

TEST(Manifest, SdkVersions) {
  auto sdk = [](std::vector<XElem> usesSdk) {
    XElem m = BasicManifest();
    // Removes every uses-sdk and adds the given ones as children of the root.
    std::erase_if(m.children, [](const XElem& c) { return c.name == "uses-sdk"; });
    for (auto& u : usesSdk) m.children.push_back(u);
    auto r = inspectManifest(m);
    return r ? std::to_string(r->MinSDK) + "/" + std::to_string(r->TargetSDK) : r.error().message();
  };
  auto min = [](int32_t v) { return AInt("minSdkVersion", kIdMinSdk, v); };
  auto target = [](int32_t v) { return AInt("targetSdkVersion", kIdTargetSdk, v); };
  // With no uses-sdk, min is 1 and target 0; zero, negative and string values fall back to the
  // same.
  EXPECT_EQ(sdk({}), "1/0");
  EXPECT_EQ(sdk({{"uses-sdk", {min(30), target(34)}, {}}}), "30/34");
  EXPECT_EQ(sdk({{"uses-sdk", {min(0), target(-1)}, {}}}), "1/0");
  EXPECT_EQ(sdk({{"uses-sdk", {AStr("minSdkVersion", kIdMinSdk, "P"), AStr("targetSdkVersion", kIdTargetSdk, "Q")}, {}}}),
            "1/0");
  // Several uses-sdk elements merge, and a later value overrides an earlier one (23 over 19).
  EXPECT_EQ(sdk({{"uses-sdk", {min(19)}, {}}, {"uses-sdk", {target(28)}, {}}}), "19/28");
  EXPECT_EQ(sdk({{"uses-sdk", {min(19)}, {}}, {"uses-sdk", {min(23)}, {}}}), "23/0");
  // Only children of the root count.
  XElem nested{"application", {}, {XElem{"uses-sdk", {min(26)}, {}}}};
  EXPECT_EQ(sdk({nested}), "1/0");
}

TEST(Manifest, DocumentFaults) {
  XElem wrongRoot = BasicManifest();
  wrongRoot.name = "manifesto";
  std::string good = BuildBinaryXml(BasicManifest());
  std::string badString = good;
  // The root element's name index, after the chunk header and line/comment.
  badString.replace(good.find(std::string("\x02\x01\x10\x00", 4)) + 20, 4, U32(0x00FFFFFF));
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"root is not manifest", BuildBinaryXml(wrongRoot), kUnreadable},
      {"not binary XML", "<manifest package=\"a.b\"/>", kUnreadable},
      {"empty", "", kUnreadable},
      {"truncated", good.substr(0, good.size() / 2), kUnreadable},
      {"element name outside the pool", badString, kUnreadable},
      {"well formed", good, "accepted"},
  };
  // Every fault gives the same unreadable message, and the unedited document passes, so the edits
  // alone cause the refusals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(SignApk(ApkZip(c.manifest))), c.want);
  }
}

// A resource that points outside the table is a decoder fault: refused as
// unreadable rather than read as empty.
TEST(Manifest, ResourceFaults) {
  XElem m = BasicManifest();
  ChildOf(m, "application").attrs = {ARef("label", kIdLabel, 0x7f010000)};
  // An empty-text string value keeps its data, here pool index 0x00FFFFFF, while the value pool is
  // empty.
  std::string outside = table({ArscValue{0x03, 0x00FFFFFF, ""}});
  EXPECT_EQ(outcome(m, outside), kUnreadable);
  // An entry offset past its type chunk.
  std::string t = table({StrValue("Hello")});
  size_t typeChunk = t.rfind(std::string("\x01\x02\x54\x00", 4));
  ASSERT_NE(typeChunk, std::string::npos);
  std::string badOffset = t;
  // The type chunk's header is 84 bytes (8+12+64 in BuildArsc), so +84 is the first entry offset,
  // here set past the chunk's end.
  badOffset.replace(typeChunk + 84, 4, U32(0x10000));
  EXPECT_EQ(outcome(m, badOffset), kUnreadable);
  // The unedited table passes. Contrast this with a table that does not parse at all, which
  // TextFieldsAndReferences reads as an empty label.
  EXPECT_EQ(outcome(m, t), "accepted");
}

}  // namespace
}  // namespace dovrane::apk::testing
