/*
 * Checks the text helpers against exact expected strings: Quote against Go's %q, including its 1
 * KiB cut, then JsonQuote, JsonWriter, the Base64, Base32 and hex codecs, strconv-style number and
 * bool parsing, and splitting. Each test runs a function over a table of inputs, so a one-byte
 * change in an escape or an error message fails.
 */
#include <gtest/gtest.h>

#include "util/encoding.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane {
namespace {

TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\t\xC3\xA9\xC2\xA0", R"("a\"b\té\u00a0")"},
      {"\a\b\f\n\r\v\\", R"("\a\b\f\n\r\v\\")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"bad\xff\xfe utf8", R"("bad\xff\xfe utf8")"},
      {"\xE2\x82", R"("\xe2\x82")"},                       // truncated sequence
      {"\xF0\x9F\x98\x80 smile", "\"\xF0\x9F\x98\x80 smile\""},  // printable emoji
      {"\xE2\x80\x8B", R"("\u200b")"},                     // zero-width space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},             // language tag (format)
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// A message quotes at most 1 KiB of a value; shorter values read exactly
// as %q, and a cut never splits a character.
TEST(Quote, CutsLongValuesAtOneKiB) {
  // The limit counts input bytes, so 40000 'n' keep 1024 and report 40000 - 1024 = 38976 more.
  const std::string kib(1024, 'a');
  // After 1023 'a' this character would span bytes 1024 and 1025, so the cut backs off to 1023 and
  // reports it plus 'z' as 3 more bytes.
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"exactly 1 KiB", kib, "\"" + kib + "\""},
      {"one byte more", kib + "b", "\"" + kib + "\"... (1 more bytes)"},
      {"40 KB name", std::string(40000, 'n'), "\"" + std::string(1024, 'n') + "\"... (38976 more bytes)"},
      {"a character across the cut", std::string(1023, 'a') + e + "z",
       "\"" + std::string(1023, 'a') + "\"... (3 more bytes)"},
      {"escapes count their input bytes", std::string(1100, '\n'),
       "\"" + [] {
         std::string s;
         // Each newline is one input byte but two output characters, so 1100 newlines keep 1024
         // and leave 76.
         for (int i = 0; i < 1024; ++i) s += "\\n";
         return s;
       }() + "\"... (76 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
  // Log lines keep the whole value.
  EXPECT_EQ(QuoteWhole(kib + "b"), "\"" + kib + "b\"");
}

TEST(RuneCount, CountsCodePoints) {
  // Invalid bytes count one each, so two 0xff bytes give 2.
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(RuneCount("\xE2\x80\xA6"), 1u);
  EXPECT_EQ(RuneCount("\xff\xff"), 2u);
}

TEST(JsonQuote, EscapesLikeTheServiceWrites) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want);
}

TEST(JsonWriter, CompactAndIndented) {
  auto build = [](JsonWriter& w) {
    // Members keep their written order (b before a); indenting puts a space after each colon but
    // leaves empty containers as {} and [].
    w.BeginObject().Member("b", "x").Member("a", int64_t{1}).Key("e").BeginObject().EndObject();
    w.Key("l").BeginArray().Int(1).Bool(false).Null().EndArray();
    w.Key("z").BeginArray().EndArray().EndObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"b":"x","a":1,"e":{},"l":[1,false,null],"z":[]})");
  JsonWriter indented(2);
  build(indented);
  EXPECT_EQ(indented.str(),
            "{\n  \"b\": \"x\",\n  \"a\": 1,\n  \"e\": {},\n  \"l\": [\n    1,\n    false,\n"
            "    null\n  ],\n  \"z\": []\n}");
}

TEST(Base64, StandardDecoding) {
  struct Case {
    std::string in;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"aGVsbG8=", "hello", true},
      {"aGVs\r\nbG8=", "hello", true},
      {"aGVsbA==", "hell", true},
      {"", "", true},
      {"aGVsbG8", "illegal base64 data at input byte 4", false},
      {"aGVs*G8=", "illegal base64 data at input byte 4", false},
      {"aGVsbG8=x", "illegal base64 data at input byte 8", false},
      {"a===", "illegal base64 data at input byte 1", false},
  };
  // Line breaks in the input are skipped; a failure's message gives a byte offset into the input.
  // The round trips cover every length modulo 3.
  for (auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.in;
  }
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value(), s);
  }
  // The URL form writes no padding: two bytes give three characters.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Base32AndHex, Encode) {
  // No padding here either: six bytes give ten characters.
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(Base32Encode("f"), "MY");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexEncodeUpper("\x01\xab"), "01AB");
  // The appending forms leave what is there: escapes are written this way.
  std::string escape = "%";
  HexEncodeUpperTo(escape, "\xff\x0a");
  EXPECT_EQ(escape, "%FF0A");
  escape = "\\u00";
  HexEncodeTo(escape, "\x3c");
  EXPECT_EQ(escape, "\\u003c");
  EXPECT_EQ(HexDecode("01AB").value(), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Numbers, ParseLikeStrconv) {
  // An empty string is a syntax error, not zero.
  EXPECT_EQ(ParseInt64("-42").value(), -42);
  EXPECT_EQ(ParseInt64("+7").value(), 7);
  EXPECT_EQ(ParseInt64("x").error().message(), R"(strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_EQ(ParseInt64("99999999999999999999").error().message(),
            R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)");
  EXPECT_EQ(ParseInt64("").error().message(), R"(strconv.ParseInt: parsing "": invalid syntax)");
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  EXPECT_EQ(ParseBool("maybe").error().message(),
            R"(strconv.ParseBool: parsing "maybe": invalid syntax)");
}

TEST(Strings, FieldsAndSplit) {
  // Fields drops the empty pieces between whitespace runs, while Split keeps the one between
  // adjacent commas.
  EXPECT_EQ(Fields("  a \t b\n c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields("   ").empty());
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace dovrane
