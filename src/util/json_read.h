// JSON input: the one way the system turns JSON text into a tree, and the
// depth bound that every JSON text read from the network passes.
//
// Nesting is counted while the text is parsed, and a text nested deeper
// than the limit is refused before more of it is built: a body of four
// million "[" is refused at the 65th. The limit is the process's: a fixed
// default for the client commands, the server's `server.max_json_depth`
// once serve has set it. Refusals are counted for the server's metrics.
//
// Parse errors read as nlohmann's text without its bracketed id ("parse
// error at line 1, column 2: syntax error while parsing value - ...").
//
// Thread-safe: SetJsonDepthLimit is meant for start-up, before other
// threads parse; everything else may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane {

// Containers (objects and arrays) that may nest inside each other; the
// documents the system reads nest three levels at most.
inline constexpr int kDefaultJsonDepth = 64;

// The kind of a depth refusal, testable through any wrapping.
inline const Sentinel kJsonTooDeep{"json: nested too deeply"};

int JsonDepthLimit();
void SetJsonDepthLimit(int depth);
// Depth refusals so far in this process.
uint64_t JsonDepthRefusals();

// The message of a nlohmann exception without its "[json.exception...] " id.
std::string JsonErrorText(const std::exception& e);

// The refusal of a text nested deeper than limit (counted once per call).
Error JsonDepthError(int limit);

// Parses a whole JSON text (nothing but white space may follow the value),
// into nlohmann::json or nlohmann::ordered_json.
template <typename J = nlohmann::json>
Result<J> ParseJson(std::string_view text);
extern template Result<nlohmann::json> ParseJson(std::string_view);
extern template Result<nlohmann::ordered_json> ParseJson(std::string_view);

// Wraps a SAX handler of nlohmann::json::sax_parse so that a value nested
// deeper than the limit stops the parse; TooDeep then tells why it stopped.
template <typename Inner>
class JsonDepthGuard {
 public:
  JsonDepthGuard(Inner& inner, int limit = JsonDepthLimit()) : in_(inner), limit_(limit) {}

  bool TooDeep() const { return tooDeep_; }
  int Limit() const { return limit_; }

  bool null() { return in_.null(); }
  bool boolean(bool v) { return in_.boolean(v); }
  bool number_integer(typename Inner::number_integer_t v) { return in_.number_integer(v); }
  bool number_unsigned(typename Inner::number_unsigned_t v) { return in_.number_unsigned(v); }
  bool number_float(typename Inner::number_float_t v, const typename Inner::string_t& s) {
    return in_.number_float(v, s);
  }
  bool string(typename Inner::string_t& v) { return in_.string(v); }
  bool binary(typename Inner::binary_t& v) { return in_.binary(v); }
  bool key(typename Inner::string_t& v) { return in_.key(v); }
  bool start_object(std::size_t n) { return enter() && in_.start_object(n); }
  bool end_object() {
    --depth_;
    return in_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && in_.start_array(n); }
  bool end_array() {
    --depth_;
    return in_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    return in_.parse_error(position, token, ex);
  }

 private:
  bool enter() {
    if (++depth_ <= limit_) return true;
    tooDeep_ = true;
    return false;
  }
  Inner& in_;
  int limit_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace dovrane
