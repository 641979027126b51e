// Errors that carry an HTTP status of their own: the refusals of the routing
// and the request plumbing (404 "Not Found", 405, 413...), which the error
// handler answers with their code and text. Service errors use the service's
// kinds instead. Thread-safe (pure functions over constant kinds).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::server {

// An error of the kind of that status code (400-599) whose text is message,
// or the code's reason phrase when message is empty.
Error HTTPError(int code, std::string_view message = {});

// The status code of an HTTP error anywhere in err's kinds, or 0.
int HTTPCode(const Error& err);

// The body of every error answer: {"error":<message>} and a newline, with
// "<", ">" and "&" escaped.
std::string ErrorBody(std::string_view message);

}  // namespace dovrane::server
