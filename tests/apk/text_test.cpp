// The cleaning of manifest text and the text form of decoded attributes.
#include "apk/apk_builder.h"
#include "apk/manifest.h"
#include "support/testing.h"

namespace dovrane::apk::testing {
namespace {

// Tests `text` and `Attr`. Each cleaning case builds an `Attr` from raw text and checks what
// `text` returns under the limit n, covering trimming of Unicode white space, removal of control
// characters, truncation, and refusal of invalid UTF-8 and of reference-looking values. The later
// tests build a binary XML manifest, parse it back, and check `attributeText` for typed values and
// for both string pool encodings.
TEST(Text, Cleaning) {
  struct Case {
    std::string in;
    // Counts characters, not bytes: "abcdef" with 3 keeps "abc", and three two-byte é with 2 keeps
    // two é, which is four bytes.
    size_t n;
    std::string want;
  } cases[] = {
      {" 1.2\a ", 128, "1.2"},
      {"\t\n plain \r\n", 128, "plain"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", 128, "x"},
      {"\u200bx\u200b", 128, "\u200bx\u200b"},  // a zero-width space is not white space
      {"a\x7f\xc2\x80\xc2\x9f" "b", 128, "ab"},     // DEL and C1 controls
      {"\x01 a", 128, " a"},                        // removed after trimming, not trimmed again
      {"abcdef", 3, "abc"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"ok\xff", 128, ""},
      {"\xed\xa0\x80", 128, ""},                    // an encoded surrogate is not UTF-8
      {"@0x7f010000", 128, ""},
      {"", 128, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text(Attr(c.in, nullptr), c.n), c.want);
  }
  // An absent value cleans to the empty string, the same as an empty one.
  EXPECT_EQ(text(Attr(std::nullopt, nullptr), 128), "");
}

TEST(Text, AbsentAttributesReadAsZeroValues) {
  Attr absent(std::nullopt, nullptr);
  EXPECT_EQ(absent.Text().value(), "");
  EXPECT_EQ(absent.Int32().value(), 0);
  EXPECT_EQ(absent.Bool().value(), false);
  // 2147483648 is one past INT32_MAX, so Int32 fails rather than wrapping, while INT32_MIN itself
  // is accepted.
  EXPECT_FALSE(Attr(std::string("2147483648"), nullptr).Int32());
  EXPECT_EQ(Attr(std::string("-2147483648"), nullptr).Int32().value(), INT32_MIN);
  EXPECT_FALSE(Attr(std::string("yes"), nullptr).Bool());
  // Bool accepts "True" with a capital but refuses other words such as "yes".
  EXPECT_EQ(Attr(std::string("True"), nullptr).Bool().value(), true);
  // A value starting with "@0x" has no text, matching its cleaning to "" above.
  EXPECT_FALSE(Attr(std::string("@0x7f010000"), nullptr).Text());
}

TEST(Text, AttributeTextForms) {
  XElem m{"manifest",
          {AInt("i", 0x01010100, -5), ABool("b", 0x01010101, true), ARef("r", 0x01010102, 0x7f0a00b1),
           AStr("s", 0x01010103, "str"), XAttr{kAndroidNS, "h", 0x01010104, 0x11, 0xFFFFFFFF, ""}},
          {}};
  std::string xml = BuildBinaryXml(m);
  auto doc = ParseBinaryXml(xml);
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> got;
  for (const XmlAttribute& a : doc->attributes) got.push_back(attributeText(*doc, a));
  // The boolean reads as "true" and the reference as "@0x" with eight upper-case hex digits. The
  // hand-built attribute with raw data 0xFFFFFFFF reads as the signed value -1.
  EXPECT_EQ(got, (std::vector<std::string>{"-5", "true", "@0x7F0A00B1", "str", "-1"}));
  EXPECT_EQ(doc->attributes[0].resId, 0x01010100u);
}

TEST(Text, Utf16AndUtf8Pools) {
  // The same manifest is built once with each pool encoding. The name mixes a two-byte character
  // with one outside the Basic Multilingual Plane, so the UTF-16 pool needs a surrogate pair.
  for (bool utf8 : {false, true}) {
    XElem m{"manifest", {Plain("package", "caf\u00e9.\U0001F600")}, {}};
    std::string xml = BuildBinaryXml(m, utf8);
    auto doc = ParseBinaryXml(xml);
    ASSERT_TRUE(doc);
    EXPECT_EQ(attributeText(*doc, doc->attributes[0]), "caf\u00e9.\U0001F600");
  }
}

}  // namespace
}  // namespace dovrane::apk::testing
