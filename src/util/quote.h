// Go-compatible %q quoting of strings, used wherever a message quotes a
// user-supplied value. A message quotes at most kQuoteCap bytes of a value,
// so that a caller cannot make the service's answers (or a command's
// errors) as large as what it sent. Thread-safe (pure).
#pragma once

#include <string>
#include <string_view>

namespace dovrane {

inline constexpr size_t kQuoteCap = 1024;

// Double-quoted literal: \a \b \f \n \r \t \v \\ \" escaped, other control
// bytes and invalid UTF-8 as \xHH, printable Unicode as is, other code points
// as \uHHHH or \UHHHHHHHH. A value longer than kQuoteCap bytes is cut at
// the last character that ends within them, and the mark after the closing
// quote says how much was left out: "aaa...a"... (38976 more bytes).
std::string Quote(std::string_view s);

// The same literal of the whole value, however long: for records that must
// keep it (log lines), never for messages.
std::string QuoteWhole(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid sequence.
std::pair<int, int> DecodeRune(std::string_view s, size_t i);

// True for characters Go's strconv.IsPrint accepts: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintRune(int r);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

}  // namespace dovrane
