// HtmlWriter: the text of one HTML page, written front to back into one
// string reserved near its final size. Markup of our own goes in as it is
// (Raw); everything that comes from data goes in through the method for its
// place and is escaped once, on the way in:
//
//   Text     element content        & < > " ' as references; control bytes
//                                   other than tab, LF and CR as U+FFFD
//   Attr     a "..."-quoted value    the same as Text
//   Segment  one URL path segment   percent-encoded but for RFC 3986's
//            inside an attribute    pchar ("a b/c" as "a%20b%2Fc"), and the
//                                   "&" and "'" that pchar keeps escaped as
//                                   in Attr
//   Encoded  a link inside an       every byte but the unreserved ones
//            attribute              percent-encoded ("a+b" as "a%2Bb"), as
//                                   nginx writes its folder links
//
// Bytes at or above 0x80 (UTF-8) pass through Text and Attr as they are and
// are percent-encoded in the URL forms.
//
// Not thread-safe: one writer per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dovrane::server {

class HtmlWriter {
 public:
  explicit HtmlWriter(size_t expected) { out_.reserve(expected); }

  HtmlWriter& Raw(std::string_view markup) {
    out_.append(markup);
    return *this;
  }
  HtmlWriter& Text(std::string_view text);
  HtmlWriter& Attr(std::string_view value) { return Text(value); }
  HtmlWriter& Segment(std::string_view segment);
  HtmlWriter& Encoded(std::string_view name);
  HtmlWriter& Int(int64_t n);
  HtmlWriter& Spaces(size_t n) {
    out_.append(n, ' ');
    return *this;
  }

  size_t size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace dovrane::server
