// What the JSON API declares about each of its operations: the operation id,
// the route, the query parameters with their types and the kind of body.
// The routing layer binds requests from it (server/api.h), and the test of
// the API document compares it with docs/openapi.yaml, so the two cannot
// drift apart. Thread-safe: plain constant values.
#pragma once

#include <string_view>
#include <vector>

namespace dovrane::server::api {

enum class ParamType { kText, kBoolean, kInteger };

struct QueryParam {
  std::string_view name;
  ParamType type = ParamType::kText;
  bool required = false;
};

enum class BodyKind {
  kNone,
  kJSON,          // a JSON object of text (and integer) members
  kOptionalJSON,  // the same, and an empty body is no body
  kMultipart,     // multipart/form-data, read by the handler as a stream
};

struct Operation {
  std::string_view id;       // "GetApp"
  std::string_view method;   // "GET"
  std::string_view pattern;  // router syntax: "/api/v1/apps/:app"
  std::vector<QueryParam> query;  // in binding order
  BodyKind body = BodyKind::kNone;
  std::vector<std::string_view> fields;     // the text members of a JSON body
  std::vector<std::string_view> intFields;  // its integer members
};

}  // namespace dovrane::server::api
