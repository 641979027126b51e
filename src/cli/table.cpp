#include "cli/table.h"

#include <ostream>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::cli {

void Table::Write(std::string line) { lines_.push_back(Split(line, "\t")); }

namespace {

// Column blocks, as Go's text/tabwriter forms them: a block of column c is
// a run of lines that all have a terminated cell (one followed by a tab) in
// column c; nested blocks are formed within it for the next column.
struct Formatter {
  const std::vector<std::vector<std::string>>& lines;
  std::vector<size_t> widths;
  std::ostream& out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& cells = lines[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        out << cells[j];
        if (j + 1 < cells.size() && j < widths.size()) {
          size_t w = RuneCount(cells[j]);
          out << std::string(widths[j] > w ? widths[j] - w : 0, ' ');
        }
      }
      out << '\n';
    }
  }

  void format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines[i].size()) continue;
      writeLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1 && column + 1 < lines[i].size(); ++i)
        width = std::max(width, RuneCount(lines[i][column]) + 2);
      widths.push_back(width);
      format(line0, i);
      widths.pop_back();
      line0 = i;
      --i;
    }
    writeLines(line0, line1);
  }
};

}  // namespace

void Table::Flush() {
  if (lines_.empty()) return;
  Formatter f{lines_, {}, out_};
  f.format(0, lines_.size());
  lines_.clear();
  out_.flush();
}

void row(Table& t, const std::vector<std::string>& cells) { t.Write(Join(cells, "\t")); }

std::string ts(const OptTime& t) { return t ? FormatMinute(*t) : "-"; }

}  // namespace dovrane::cli
