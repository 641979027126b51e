// Prometheus metrics: a registry of counters and gauges and its text
// exposition format, version 0.0.4 (what a Prometheus server scrapes from
// GET /metrics). Written here because Debian 12 packages no Prometheus
// client library for C++; it holds only what the server needs.
//
// Counter, Gauge and a family's counters are single atomics: updating one
// takes no lock. A family finds the counter of a label combination in a
// fixed table of atomic pointers, without a lock once the combination has
// been seen; only the first sight of a combination takes the family's
// mutex. Label values must come from a bounded set (route patterns, status
// codes), never from the request as sent.
//
// Thread-safe: everything may be called from any thread. Names are checked
// when registered; a bad or repeated name is a programming error and throws
// std::invalid_argument while the server is being built.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"

namespace dovrane::server::metrics {

// The Content-Type of Expose's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Counters of one metric, one per combination of label values.
class CounterFamily {
 public:
  CounterFamily(std::vector<std::string> labels, size_t capacity);
  ~CounterFamily();
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;

  // The counter of these label values, one per label name, made on first
  // use. Once the family holds capacity combinations, further new ones
  // share one counter whose labels all read "overflow".
  Counter& With(std::initializer_list<std::string_view> values);

  const std::vector<std::string>& Labels() const { return labels_; }
  struct Sample {
    std::vector<std::string> values;
    uint64_t value;
  };
  // Every combination seen so far, ordered by label values.
  std::vector<Sample> Samples() const;

 private:
  struct Cell;
  Counter& insert(std::initializer_list<std::string_view> values, uint64_t hash);

  std::vector<std::string> labels_;
  std::vector<std::atomic<Cell*>> slots_;
  Mutex mu_;  // taken only to add a cell
  std::vector<std::unique_ptr<Cell>> cells_ GUARDED_BY(mu_);
  std::atomic<Cell*> overflow_{nullptr};
};

// A value of a metric computed when scraped, with its label values.
struct Sample {
  std::vector<std::string> values;
  double value;
};

enum class Type { kCounter, kGauge };

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The references stay valid as long as the registry.
  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  CounterFamily& AddCounterFamily(std::string name, std::string help, std::vector<std::string> labels,
                                  size_t capacity = 1024);
  // A metric read from elsewhere at every scrape (a queue's length, a
  // counter another module keeps); fn must be thread-safe and quick.
  void AddFunc(Type type, std::string name, std::string help, std::vector<std::string> labels,
               std::function<std::vector<Sample>()> fn);

  // Every metric in the text format, in the order registered.
  std::string Expose() const;

 private:
  struct Metric;
  Metric& add(Type type, std::string name, std::string help, std::vector<std::string> labels);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Metric>> metrics_ GUARDED_BY(mu_);
};

// The exposition format's pieces, for the tests and for Expose.
// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, "NaN", "+Inf", "-Inf".
std::string FormatValue(double v);

}  // namespace dovrane::server::metrics
