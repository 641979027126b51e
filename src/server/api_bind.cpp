// The routing layer of the JSON API: path and query parameters and request
// bodies bound from a Request by the operation's declaration.
#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>

#include "server/api.h"
#include "protocol/http_error.h"
#include "service/errors.h"
#include "util/json_read.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::server::api {
namespace {

constexpr size_t kFormBufferBytes = 1 << 20;

Error paramError(std::string_view name, std::string_view why) {
  return HTTPError(400, fmt::format("Invalid format for parameter {}: {}", name, why));
}

// The first "%" that two hex digits do not follow, with what follows it
// (at most two bytes).
std::string_view badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && !EscapeAt(s, i)) return s.substr(i, 3);
  return s;
}

// The path parameters the router took from the operation's pattern, in
// its order: each must be non-empty, and one the router had to keep as
// written (a malformed escape) is refused here by name.
Status bindPath(const Request& req) {
  for (const PathParam& p : req.Params()) {
    if (p.value.empty())
      return Fail(paramError(p.name, fmt::format("parameter '{}' is empty, can't bind its value", p.name)));
    if (p.asWritten)
      return Fail(paramError(p.name, fmt::format("error unescaping path parameter '{}': invalid URL escape {}",
                                                 p.name, Quote(badEscape(p.value)))));
  }
  return Ok();
}

Result<Call::Value> convert(const QueryParam& p, const std::string& text) {
  auto binding = [](const Error& e) { return Error("error binding string parameter: " + e.message()); };
  switch (p.type) {
    case ParamType::kText:
      return Call::Value(text);
    case ParamType::kBoolean: {
      auto b = ParseBool(text);
      if (!b) return Fail(binding(b.error()));
      return Call::Value(*b);
    }
    case ParamType::kInteger: {
      auto n = ParseInt64(text);
      if (!n) return Fail(binding(n.error()));
      return Call::Value(*n);
    }
  }
  return Call::Value(text);
}

Status bindQuery(const Operation& op, const Request& req,
                 std::vector<std::pair<std::string, Call::Value>>& out) {
  for (const QueryParam& p : op.query) {
    auto values = QueryValues(req.rawQuery, p.name);
    if (values.empty()) {
      if (p.required) return Fail(paramError(p.name, fmt::format("query parameter '{}' is required", p.name)));
      continue;
    }
    if (values.size() > 1)
      return Fail(paramError(p.name, fmt::format("multiple values for single value parameter '{}'", p.name)));
    auto v = convert(p, values[0]);
    if (!v) return Fail(paramError(p.name, v.error().message()));
    out.emplace_back(std::string(p.name), std::move(*v));
  }
  return Ok();
}

// ---- JSON bodies ----

using Json = nlohmann::json;

// One top-level member of the body as the parser saw it.
struct Member {
  std::string key;
  std::string kind;  // "string", "number", "bool", "null", "object", "array"
  std::string text;  // the value of a string
};

// Collects the top-level members of the first JSON value of the body;
// anything after that value is left unread.
class TopLevel : public nlohmann::json_sax<Json> {
 public:
  std::string top;  // the kind of the value itself
  std::vector<Member> members;
  std::optional<std::pair<size_t, std::string>> syntax;  // offset, message

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("bool"); }
  bool number_integer(number_integer_t n) override {
    std::string text = std::to_string(n);
    return value("number", &text);
  }
  bool number_unsigned(number_unsigned_t n) override {
    std::string text = std::to_string(n);
    return value("number", &text);
  }
  bool number_float(number_float_t, const string_t&) override { return value("number"); }
  bool string(string_t& s) override { return value("string", &s); }
  bool binary(binary_t&) override { return value("string"); }
  bool start_object(std::size_t) override { return open("object"); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax.emplace(position, JsonErrorText(ex));
    return false;
  }

 private:
  bool value(const char* kind, const std::string* text = nullptr) {
    if (depth_ == 0) top = kind;
    if (depth_ == 1 && objectAtTop_) members.push_back({key_, kind, text ? *text : ""});
    return true;
  }
  bool open(const char* kind) {
    value(kind);
    if (depth_ == 0) objectAtTop_ = std::string_view(kind) == "object";
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool objectAtTop_ = false;
  std::string key_;
};

// Byte offsets just past the first JSON value and past each of its
// top-level members' values, for the messages that name an offset. Runs only
// over text the parser accepted.
struct Offsets {
  size_t end = 0;
  std::vector<size_t> members;
};

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return i;
    }
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}
Offsets offsets(std::string_view s) {
  Offsets o;
  size_t i = skipSpace(s, 0);
  o.end = skipValue(s, i);
  if (i >= s.size() || s[i] != '{') return o;
  ++i;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    i = skipSpace(s, skipString(s, i));
    if (i >= s.size() || s[i] != ':') break;
    i = skipValue(s, skipSpace(s, i + 1));
    o.members.push_back(i);
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return o;
}

// The declared field a member fills: its exact name, else one equal
// without regard to ASCII case.
const std::string_view* fieldFor(const std::vector<std::string_view>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f == key) return &f;
  for (const auto& f : fields)
    if (EqualFold(f, key)) return &f;
  return nullptr;
}

Error typeError(std::string_view expected, std::string_view got, std::string_view field, size_t offset) {
  return HTTPError(400, fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}", expected,
                                    got, field, offset));
}

// Decodes the body into the declared text fields. Returns false when the
// body holds no JSON value at all.
Result<bool> decodeJSON(const Operation& op, std::string_view body,
                        std::map<std::string, std::string, std::less<>>& out) {
  if (skipSpace(body, 0) == body.size()) return false;
  TopLevel sax;
  JsonDepthGuard<TopLevel> guard(sax);
  Json::sax_parse(body.begin(), body.end(), &guard, Json::input_format_t::json, /*strict=*/false);
  if (guard.TooDeep()) return Fail(HTTPError(400, JsonDepthError(guard.Limit()).message()));
  if (sax.syntax) return Fail(HTTPError(400, fmt::format("Syntax error: offset={}, error={}", sax.syntax->first,
                                                         sax.syntax->second)));
  if (sax.top == "null") return true;
  if (sax.top != "object") return Fail(typeError("object", sax.top, "", offsets(body).end));
  std::optional<Error> first;
  for (size_t i = 0; i < sax.members.size(); ++i) {
    const Member& m = sax.members[i];
    const std::string_view* field = fieldFor(op.fields, m.key);
    if (!field && m.kind != "null") {
      // An integer member: a whole number that fits in 64 bits.
      if (const std::string_view* n = fieldFor(op.intFields, m.key)) {
        if (m.kind != "number" || m.text.empty() || !ParseInt64(m.text)) {
          if (!first) first = typeError("int64", m.kind, *n, offsets(body).members.at(i));
          continue;
        }
        out[std::string(*n)] = m.text;
        continue;
      }
    }
    if (!field || m.kind == "null") continue;
    if (m.kind != "string") {
      // As a streaming decoder would, the first mismatch is the answer.
      if (!first) first = typeError("string", m.kind, *field, offsets(body).members.at(i));
      continue;
    }
    out[std::string(*field)] = m.text;
  }
  if (first) return Fail(*first);
  return true;
}

Status bindJSON(const Operation& op, Request& req, Call& call, bool& hasBody,
                std::map<std::string, std::string, std::less<>>& fields) {
  if (req.contentLength == 0) return Ok();
  std::string_view type = req.headers.Get("Content-Type");
  if (!ToLower(type).starts_with("application/json")) return Fail(HTTPError(415));
  auto body = ReadAll(req.Body(), kMaxBodyBytes, "request body");
  if (!body) {
    if (HTTPCode(body.error())) return Fail(body.error());
    return Fail(HTTPError(400, body.error().message()));
  }
  auto decoded = decodeJSON(op, *body, fields);
  if (!decoded) return Fail(decoded.error());
  if (!*decoded) {
    if (op.body == BodyKind::kOptionalJSON) return Ok();
    return Fail(HTTPError(400, "EOF"));
  }
  hasBody = true;
  return Ok();
}

template <typename T>
std::optional<T> queryAs(const std::vector<std::pair<std::string, Call::Value>>& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name)
      if (const T* t = std::get_if<T>(&v)) return *t;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name) {
  std::vector<std::string> out;
  if (rawQuery.empty()) return out;
  auto params = boost::urls::parse_query(rawQuery);
  if (!params) return out;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (auto p : *params) {
    if (p.key.decode(plus) != name) continue;
    out.push_back(p.has_value ? p.value.decode(plus) : std::string());
  }
  return out;
}

Result<Call> Bind(const Operation& op, Request& req) {
  Call call(req);
  DOVRANE_TRY(bindPath(req));
  DOVRANE_TRY(bindQuery(op, req, call.query_));
  switch (op.body) {
    case BodyKind::kNone:
      break;
    case BodyKind::kJSON:
    case BodyKind::kOptionalJSON:
      DOVRANE_TRY(bindJSON(op, req, call, call.hasBody_, call.fields_));
      break;
    case BodyKind::kMultipart: {
      auto boundary = MultipartBoundary(req.headers.Get("Content-Type"));
      if (!boundary) return Fail(service::Invalid("form: {}", boundary.error().message()));
      // Each read of a large body is a round trip to the network thread:
      // a 1 MiB buffer makes them few.
      call.form_ = std::make_unique<MultipartReader>(req.Body(), *boundary, kFormBufferBytes);
      break;
    }
  }
  return call;
}

const std::string& Call::Path(std::string_view name) const {
  static const std::string none;
  for (const PathParam& p : req_->Params())
    if (p.name == name) return p.value;
  return none;
}

std::optional<std::string> Call::Text(std::string_view name) const { return queryAs<std::string>(query_, name); }
std::optional<bool> Call::Bool(std::string_view name) const { return queryAs<bool>(query_, name); }
std::optional<int64_t> Call::Int(std::string_view name) const { return queryAs<int64_t>(query_, name); }

std::optional<int64_t> Call::FieldInt(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  auto v = ParseInt64(it->second);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> Call::Field(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dovrane::server::api
