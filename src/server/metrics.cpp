/*
 * Holds Prometheus-style metrics and renders them in the text exposition format. Registry owns
 * each metric: a counter, a gauge, a labelled counter family, or a callback that yields samples.
 * It rejects bad or repeated names by throwing std::invalid_argument. CounterFamily finds the
 * counter for a label tuple in an open-addressed table of atomic cell pointers without taking a
 * lock. New tuples are added under its mutex, and once the table is half full they go to one
 * shared "overflow" cell. Expose takes the registry lock and writes every metric in registration
 * order.
 */
#include "server/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dovrane::server::metrics {

namespace {

// colon is allowed only in metric names, not label names. A digit is accepted anywhere but first,
// so "a1" passes and "1a" fails.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!nameChar(s[i], i == 0, colon)) return false;
  return true;
}

void checkLabels(const std::vector<std::string>& labels) {
  for (size_t i = 0; i < labels.size(); ++i) {
    // Names beginning with "__" are Prometheus's own.
    if (!validName(labels[i], false) || labels[i].rfind("__", 0) == 0)
      throw std::invalid_argument("bad metric label name: " + labels[i]);
    // The quadratic check is fine for the handful of labels a family has.
    for (size_t j = 0; j < i; ++j)
      if (labels[i] == labels[j]) throw std::invalid_argument("repeated metric label name: " + labels[i]);
  }
}

uint64_t hashOf(std::initializer_list<std::string_view> values) {
  // These are the 64-bit FNV offset basis and prime, folded over each value's std::hash.
  uint64_t h = 1469598103934665603u;
  for (std::string_view v : values) {
    h = (h ^ std::hash<std::string_view>{}(v)) * 1099511628211u;
    // Without a separator, the tuples ("a","bc") and ("ab","c") would be more likely to collide.
    h = (h ^ 0xff) * 1099511628211u;  // "a","bc" differs from "ab","c"
  }
  return h;
}

}  // namespace

struct CounterFamily::Cell {
  std::vector<std::string> values;
  uint64_t hash = 0;
  Counter counter;

  bool Matches(std::initializer_list<std::string_view> vs, uint64_t h) const {
    // The cheap hash test comes first. The four-iterator std::equal also requires equal lengths.
    return hash == h && std::equal(values.begin(), values.end(), vs.begin(), vs.end());
  }
};

// Twice as many slots as cells keeps probe runs short when the family is
// nearly full.
CounterFamily::CounterFamily(std::vector<std::string> labels, size_t capacity)
    : labels_(std::move(labels)), slots_(std::max<size_t>(capacity, 1) * 2) {
  // A null slot ends every probe. Cells are never removed, so a tuple is never stored past a null
  // slot on its probe path.
  for (auto& s : slots_) s.store(nullptr, std::memory_order_relaxed);
}

CounterFamily::~CounterFamily() = default;

Counter& CounterFamily::With(std::initializer_list<std::string_view> values) {
  if (values.size() != labels_.size())
    throw std::invalid_argument(fmt::format("metric family has {} labels, given {} values",
                                            labels_.size(), values.size()));
  uint64_t h = hashOf(values);
  size_t n = slots_.size();
  for (size_t i = 0, at = h % n; i < n; ++i, at = (at + 1) % n) {
    Cell* c = slots_[at].load(std::memory_order_acquire);
    if (!c) break;
    if (c->Matches(values, h)) return c->counter;
  }
  return insert(values, h);
}

Counter& CounterFamily::insert(std::initializer_list<std::string_view> values, uint64_t h) {
  // Checking again under the lock prevents two threads from inserting the same tuple twice.
  MutexLock lock(mu_);
  // Another thread may have added it since the lock-free look.
  size_t n = slots_.size();
  size_t at = h % n;
  for (size_t i = 0; i < n; ++i, at = (at + 1) % n) {
    Cell* c = slots_[at].load(std::memory_order_acquire);
    if (!c) break;
    if (c->Matches(values, h)) return c->counter;
  }
  // The limit is max(capacity,1) cells. For example, capacity 3 gives 6 slots: the fourth new
  // tuple, and every one after it, shares the overflow cell. That cell is never put in a slot, so
  // later calls for such tuples keep going through the lock.
  if (cells_.size() >= n / 2) {
    if (Cell* o = overflow_.load(std::memory_order_acquire)) return o->counter;
    auto cell = std::make_unique<Cell>();
    cell->values.assign(labels_.size(), "overflow");
    overflow_.store(cell.get(), std::memory_order_release);
    // cells_ owns every cell. Cells are held by unique_ptr, so returned Counter references and
    // slot pointers stay valid as the vector grows.
    cells_.push_back(std::move(cell));
    return cells_.back()->counter;
  }
  auto cell = std::make_unique<Cell>();
  cell->values.assign(values.begin(), values.end());
  cell->hash = h;
  // Published only once whole: a reader that sees the pointer sees the cell.
  slots_[at].store(cell.get(), std::memory_order_release);
  cells_.push_back(std::move(cell));
  return cells_.back()->counter;
}

std::vector<CounterFamily::Sample> CounterFamily::Samples() const {
  std::vector<Sample> out;
  for (const auto& s : slots_)
    if (const Cell* c = s.load(std::memory_order_acquire)) out.push_back({c->values, c->counter.Value()});
  // Samples are sorted by label values so output is stable. The overflow cell is appended last,
  // outside the sort.
  std::sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.values < b.values; });
  if (const Cell* o = overflow_.load(std::memory_order_acquire)) out.push_back({o->values, o->counter.Value()});
  return out;
}

// Each Add function sets exactly one of counter, gauge, family or fn. Expose checks them in that
// order.
struct Registry::Metric {
  Type type;
  std::string name, help;
  std::vector<std::string> labels;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<CounterFamily> family;
  std::function<std::vector<Sample>()> fn;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Metric& Registry::add(Type type, std::string name, std::string help,
                                std::vector<std::string> labels) {
  // Names are validated before the lock is taken, so bad input throws without blocking.
  if (!validName(name, true)) throw std::invalid_argument("bad metric name: " + name);
  checkLabels(labels);
  MutexLock lock(mu_);
  for (const auto& m : metrics_)
    if (m->name == name) throw std::invalid_argument("metric registered twice: " + name);
  auto m = std::make_unique<Metric>();
  m->type = type;
  m->name = std::move(name);
  m->help = std::move(help);
  m->labels = std::move(labels);
  metrics_.push_back(std::move(m));
  return *metrics_.back();
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  Metric& m = add(Type::kCounter, std::move(name), std::move(help), {});
  m.counter = std::make_unique<Counter>();
  return *m.counter;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  Metric& m = add(Type::kGauge, std::move(name), std::move(help), {});
  m.gauge = std::make_unique<Gauge>();
  return *m.gauge;
}

CounterFamily& Registry::AddCounterFamily(std::string name, std::string help,
                                          std::vector<std::string> labels, size_t capacity) {
  // labels is copied into add because it is moved into the family on the next line.
  Metric& m = add(Type::kCounter, std::move(name), std::move(help), labels);
  m.family = std::make_unique<CounterFamily>(std::move(labels), capacity);
  return *m.family;
}

void Registry::AddFunc(Type type, std::string name, std::string help, std::vector<std::string> labels,
                       std::function<std::vector<Sample>()> fn) {
  Metric& m = add(type, std::move(name), std::move(help), std::move(labels));
  m.fn = std::move(fn);
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    // Help text escapes only backslash and newline. Quotes stay as they are, unlike in label
    // values.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Integral values (every counter) print without an exponent up to 2^53.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0)
    return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

namespace {

void sampleLine(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                const std::vector<std::string>& values, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out += ',';
      out += labels[i];
      out += "=\"";
      // A value list shorter than the label list prints the missing values as "".
      out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string Registry::Expose() const {
  std::string out;
  // The lock is held while fn callbacks run, so a callback must not register metrics on this
  // registry.
  MutexLock lock(mu_);
  for (const auto& m : metrics_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", m->name, EscapeHelp(m->help), m->name,
                       m->type == Type::kCounter ? "counter" : "gauge");
    if (m->counter) {
      sampleLine(out, m->name, {}, {}, std::to_string(m->counter->Value()));
    } else if (m->gauge) {
      sampleLine(out, m->name, {}, {}, std::to_string(m->gauge->Value()));
    } else if (m->family) {
      for (const auto& s : m->family->Samples())
        sampleLine(out, m->name, m->labels, s.values, std::to_string(s.value));
    } else if (m->fn) {
      for (const auto& s : m->fn()) sampleLine(out, m->name, m->labels, s.values, FormatValue(s.value));
    }
  }
  return out;
}

}  // namespace dovrane::server::metrics
