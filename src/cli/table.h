// Table output of the admin list commands: rows of tab-separated cells,
// aligned into columns when flushed. Each column block (consecutive lines
// that have a cell in that column) is as wide as its widest cell, counted in
// code points, plus 2 spaces; a line's last cell is not padded.
// Not thread-safe: one table per command.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "util/time.h"

namespace dovrane::cli {

class Table {
 public:
  explicit Table(std::ostream& out) : out_(out) {}
  ~Table() { Flush(); }
  // Adds one line of text; tabs separate cells.
  void Write(std::string line);
  void Flush();

 private:
  std::ostream& out_;
  std::vector<std::vector<std::string>> lines_;
};

// Writes one row: the cells joined by tabs, ended by a newline.
void row(Table& t, const std::vector<std::string>& cells);
// "-" for no time, else UTC to the minute ("2025-03-01 14:05").
std::string ts(const OptTime& t);

}  // namespace dovrane::cli
