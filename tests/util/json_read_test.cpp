// Reading JSON: the depth bound, which stops a deep text before its tree is
// built, and the parse errors without nlohmann's bracketed ids.
#include <gtest/gtest.h>

#include "util/json_read.h"

namespace dovrane {
namespace {

// nested builds depth levels of one bracket kind. Objects nest as {"k": and need a value at the
// core, "1" unless inner is given. For example, nested(2,'{','}') gives {"k":{"k":1}} and
// nested(2,'[',']') gives "[[]]".
std::string nested(int depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
  s += open == '{' ? (inner.empty() ? "1" : std::string(inner)) : std::string(inner);
  return s + std::string(depth, close);
}

TEST(ParseJson, DepthIsBoundedAndErrorsAreTrimmed) {
  const std::string tooDeep = "json: nested too deeply: more than 64 levels of arrays and objects";
  // Arrays and objects share one count, so 33 arrays around 32 objects make 65 levels. A 4 MiB run
  // of '[' must be refused without first reading to its end.
  struct Case {
    std::string name, text, err;  // err empty: parses
  } cases[] = {
      {"64 arrays", nested(64, '[', ']'), ""},
      {"65 arrays", nested(65, '[', ']'), tooDeep},
      {"64 objects", nested(64, '{', '}'), ""},
      {"65 objects", nested(65, '{', '}'), tooDeep},
      {"objects in arrays", nested(33, '[', ']', nested(32, '{', '}')), tooDeep},
      {"an unclosed flood of [", std::string(4 << 20, '['), tooDeep},
      {"brackets inside a string are text", "[\"" + std::string(1000, '[') + "\"]", ""},
      {"wide is not deep", [] {
         // A thousand siblings stay three levels deep, so depth counts nesting, not the total
         // number of brackets.
         std::string s = "[";
         for (int i = 0; i < 1000; ++i) s += "[[]],";
         return s + "[]]";
       }(), ""},
      {"syntax error", "{\"a\":}",
       "parse error at line 1, column 6: syntax error while parsing value - unexpected '}'; expected '[', "
       "'{', or a literal"},
      {"trailing text", "{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; "
       "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = JsonDepthRefusals();
    auto got = ParseJson(c.text);
    auto ordered = ParseJson<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(got ? "" : got.error().message(), c.err);
    EXPECT_EQ(ordered ? "" : ordered.error().message(), c.err);
    bool deep = c.err == tooDeep;
    // Only depth refusals carry the kJsonTooDeep sentinel; syntax errors must not.
    if (!got) EXPECT_EQ(got.error().Is(kJsonTooDeep), deep);
    // Each too-deep case adds two to the counter, one for each ParseJson call, so plain and
    // ordered json share the refusal counter.
    EXPECT_EQ(JsonDepthRefusals() - before, deep ? 2u : 0u);
  }
}

TEST(ParseJson, OneLimitForTheWholeProcess) {
  SetJsonDepthLimit(8);
  auto shallow = ParseJson(nested(8, '[', ']'));
  auto deep = ParseJson(nested(9, '[', ']'));
  // The default is restored before any assertion, so a failing ASSERT cannot leave the
  // process-wide limit at 8 for later tests.
  SetJsonDepthLimit(kDefaultJsonDepth);
  EXPECT_TRUE(shallow);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: nested too deeply: more than 8 levels of arrays and objects");
  EXPECT_TRUE(ParseJson(nested(9, '[', ']')));
}

}  // namespace
}  // namespace dovrane
