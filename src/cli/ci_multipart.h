// A multipart/form-data request body whose small fields are held in memory
// and whose files are read from disk as the request is sent.
//
// The body's length is known before the first byte goes out (the part
// headers are fixed text and the file sizes were measured when the files
// were hashed), so it is a client::Body like any other: curl pulls it in
// chunks, memory stays at one chunk whatever the file sizes, and no writer
// thread or pipe is needed. A file that cannot be opened, or that has
// shrunk or grown since it was measured, ends the request with that error.
//
// Not thread-safe: a form and its body belong to one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.h"
#include "util/error.h"

namespace dovrane::cli::ci {

class MultipartForm {
 public:
  MultipartForm();  // a random boundary
  explicit MultipartForm(std::string boundary);

  // A field part ("Content-Disposition: form-data; name=...").
  Status Field(std::string_view name, std::string_view value);
  // A file part of size bytes read from path when the body is sent. The file
  // name is quoted with its quotes and backslashes escaped; a name or field
  // with a line break is refused, since it would end the part's header.
  Status File(std::string_view name, std::string_view fileName, std::string path, int64_t size);

  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // Adds the closing boundary and hands the parts to a body; the form is
  // empty afterwards.
  std::unique_ptr<client::Body> Finish();

  struct Segment {
    std::string data;   // bytes held in memory, or
    std::string path;   // with file: a file's first `size` bytes
    int64_t size = 0;
    bool file = false;
  };

 private:
  void header(std::string_view disposition, bool file);

  std::string boundary_;
  std::vector<Segment> segments_;
  bool first_ = true;
};

// Quotes a multipart parameter value: backslashes and double quotes are
// escaped with a backslash.
std::string QuoteParam(std::string_view s);

}  // namespace dovrane::cli::ci
