#include "util/json_read.h"

#include <fmt/format.h>

#include <atomic>

namespace dovrane {
namespace {

std::atomic<int> gDepthLimit{kDefaultJsonDepth};
std::atomic<uint64_t> gRefusals{0};

// nlohmann's own tree builder behind the depth guard: one pass, and the
// tree of a refused text is never built past the limit.
template <typename J>
using TreeBuilder = nlohmann::detail::json_sax_dom_parser<J>;

}  // namespace

int JsonDepthLimit() { return gDepthLimit.load(std::memory_order_relaxed); }

void SetJsonDepthLimit(int depth) { gDepthLimit.store(depth, std::memory_order_relaxed); }

uint64_t JsonDepthRefusals() { return gRefusals.load(std::memory_order_relaxed); }

std::string JsonErrorText(const std::exception& e) {
  // "[json.exception.parse_error.101] parse error at ...": the bracketed id
  // means nothing to the reader of the message.
  std::string_view what = e.what();
  if (size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

Error JsonDepthError(int limit) {
  gRefusals.fetch_add(1, std::memory_order_relaxed);
  return Error::Of(kJsonTooDeep, fmt::format("more than {} levels of arrays and objects", limit));
}

template <typename J>
Result<J> ParseJson(std::string_view text) {
  J root;
  TreeBuilder<J> builder(root, /*allow_exceptions_=*/true);
  JsonDepthGuard<TreeBuilder<J>> guard(builder);
  try {
    J::sax_parse(text.begin(), text.end(), &guard, J::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  if (guard.TooDeep()) return Fail(JsonDepthError(guard.Limit()));
  return root;
}

template Result<nlohmann::json> ParseJson(std::string_view);
template Result<nlohmann::ordered_json> ParseJson(std::string_view);

}  // namespace dovrane
