// A body that arrives in pieces, for the tests of the readers of request
// bodies (multipart, the publish upload).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/stream.h"

namespace dovrane::testing {

// Hands out its data in reads of the given sizes, cycling through them, so
// that every split of a body across reads is tried. With breaks, a read
// past the data fails, as a connection that was reset.
class ChunkedReader : public ReadStream {
 public:
  ChunkedReader(std::string data, std::vector<size_t> sizes, bool breaks = false)
      : data_(std::move(data)), sizes_(std::move(sizes)), breaks_(breaks) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (breaks_ && pos_ == data_.size()) return Failf("connection reset");
    size_t k = std::min({n, sizes_[turn_++ % sizes_.size()], data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  bool breaks_;
  size_t turn_ = 0;
  size_t pos_ = 0;
};

}  // namespace dovrane::testing
