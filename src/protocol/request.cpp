/*
 * Implements the case-insensitive header list, the Request accessors and the Response body
 * setters, plus the status phrase tables. Headers is a plain vector searched linearly, so order
 * and duplicates are kept. Request hands out its body stream lazily and decodes query parameters
 * on each call. The Response setters record status, body kind and length for the transport, and
 * Finish runs once to close a streamed body and call the finish callbacks.
 */
#include "protocol/request.h"

#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include <cctype>

#include "util/strings.h"

namespace dovrane::server {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first removes every old field of that name, so the single new one goes to the end of
  // the list rather than to the old position.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // One pass removes all matching fields, whatever their case.
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const { return Count(name) > 0; }

int Headers::Count(std::string_view name) const {
  int n = 0;
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) ++n;
  return n;
}

ReadStream& Request::Body() {
  // Creates an empty body on first use, so callers always get a stream even when no body was set.
  if (!body_) body_ = std::make_unique<StringReader>("");
  return *body_;
}

Reader Request::TakeBody() {
  // With no body set, this returns a new empty stream and leaves body_ null, so a later Body()
  // makes another one.
  if (!body_) return std::make_unique<StringReader>("");
  return std::move(body_);
}

std::string_view Request::Param(std::string_view name) const {
  for (const PathParam& p : params_)
    if (p.name == name) return p.value;
  return {};
}

namespace {

// The decoded value of the first query parameter of that name.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  auto params = boost::urls::parse_query(rawQuery);
  // A query that fails to parse makes every name absent.
  if (!params) return std::nullopt;
  boost::urls::encoding_opts plus;
  // '+' is decoded as a space in keys and values alike, so "q=a+b" yields "a b" for "q".
  plus.space_as_plus = true;
  for (auto p : *params) {
    if (p.key.decode(plus) != name) continue;
    // A key without "=" ("?flag") is present with an empty value: HasQuery is true while Query
    // returns "".
    return p.has_value ? p.value.decode(plus) : std::string();
  }
  return std::nullopt;
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  return queryValue(rawQuery, name).value_or("");
}

bool Request::HasQuery(std::string_view name) const {
  return queryValue(rawQuery, name).has_value();
}

void Response::Text(int status, std::string_view contentType, std::string body) {
  status_ = status;
  headers_.Set("Content-Type", std::string(contentType));
  kind_ = BodyKind::kText;
  length_ = static_cast<int64_t>(body.size());
  text_ = std::move(body);
  // TextBody prefers shared_ when it is set, so it is dropped here for the new text to show.
  shared_.reset();
}

void Response::Shared(int status, std::string_view contentType,
                      std::shared_ptr<const std::string> body) {
  status_ = status;
  headers_.Set("Content-Type", std::string(contentType));
  kind_ = BodyKind::kText;
  length_ = static_cast<int64_t>(body->size());
  // The old text is cleared, because shared_ now supplies TextBody.
  text_.clear();
  shared_ = std::move(body);
}

const Sentinel kNeedsWorker{"needs a worker"};

void Response::Stream(int status, Reader body, int64_t length) {
  status_ = status;
  kind_ = BodyKind::kStream;
  stream_ = std::move(body);
  length_ = length;
}

void Response::NoContent(int status) {
  status_ = status;
  // Committed reads this flag, because kind_ stays kNone for a response without a body.
  noContent_ = true;
  length_ = 0;
}

void Response::Finish(const Request& req, int64_t bytesSent) {
  // The flag makes a second call do nothing, so the stream is closed once and callbacks never run
  // twice.
  if (finished_) return;
  finished_ = true;
  bytes_ = bytesSent;
  if (stream_) stream_->Close();
  // Reverse iteration runs the last registered callback first.
  for (auto it = finish_.rbegin(); it != finish_.rend(); ++it) (*it)(req, *this);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unknown code gives "", which StatusLine turns into the bare number.
    default: return "";
  }
}

bool EscapeAt(std::string_view s, size_t i) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // i must index s; "i + 2 < s.size()" keeps both digits inside s, so in "a%2F" i = 1 is an
  // escape, while "%2" at the end is not.
  return s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2]);
}

std::string StatusLine(int code) {
  std::string_view reason = StatusText(code);
  // 404 gives "404 Not Found"; 299, with no phrase, gives "299".
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

}  // namespace dovrane::server
