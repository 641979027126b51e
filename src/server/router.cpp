#include "server/router.h"

#include <boost/container/small_vector.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <stdexcept>

#include "protocol/http_error.h"

namespace dovrane::server {

namespace {

struct Route {
  Handler handler;
  std::vector<std::string> paramNames;  // in the order of the pattern's parameters
  std::string shape;                    // the pattern without its parameters' names
  std::string pattern;                  // as registered, for metrics labels
};

// A path's segments, held in place for the usual few (every request is
// routed).
using Segments = boost::container::small_vector<std::string_view, 12>;
using Values = boost::container::small_vector<std::string_view, 4>;

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
Segments segments(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A parameter of that name and raw value: percent-decoded, or kept as
// written when an escape in it is malformed (the transport lets a stray "%"
// through, standing for itself, so that the route can name it).
PathParam routeParam(std::string name, std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return PathParam{std::move(name), std::string(raw), true};
  return PathParam{std::move(name), pct->decode(), false};
}

// "/api/:app/*" -> "/api/:/*": patterns that route the same paths compare
// equal.
std::string shapeOf(std::string_view pattern) {
  std::string out;
  for (std::string_view s : segments(pattern)) {
    out += '/';
    out += !s.empty() && s.front() == ':' ? std::string_view(":") : s;
  }
  return out;
}

std::string allowOf(const std::map<std::string, Route, std::less<>>& routes) {
  std::string allow = "OPTIONS";
  for (const auto& [method, route] : routes) {
    if (method == "OPTIONS") continue;
    allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;  // ":name"
  std::unique_ptr<Node> any;    // "*", always a leaf
  std::map<std::string, Route, std::less<>> routes;  // by method
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Add(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
  Node* n = root_.get();
  Route route{std::move(h), {}, shapeOf(pattern), std::string(pattern)};
  auto segs = segments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    std::unique_ptr<Node>* next;
    if (s == "*") {
      if (i + 1 != segs.size())
        throw std::invalid_argument("catch-all must end the pattern: " + std::string(pattern));
      route.paramNames.emplace_back("*");
      next = &n->any;
    } else if (!s.empty() && s.front() == ':') {
      route.paramNames.emplace_back(s.substr(1));
      next = &n->param;
    } else {
      auto it = n->statics.find(s);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(s), nullptr).first;
      next = &it->second;
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  n->routes[std::string(method)] = std::move(route);
}

void Router::Add(std::initializer_list<std::string_view> methods, std::string_view pattern,
                 Handler h) {
  for (std::string_view m : methods) Add(m, pattern, h);
}

void Router::Limit(std::string_view method, std::string_view pattern, int64_t bytes) {
  limits_[std::string(method)][shapeOf(pattern)] = bytes;
}

void Router::MayRunInline(std::string_view method, std::string_view pattern) {
  inline_.insert(std::string(method) + " " + shapeOf(pattern));
}

void Router::MayRunInline(std::initializer_list<std::string_view> methods,
                          std::string_view pattern) {
  for (std::string_view m : methods) MayRunInline(m, pattern);
}

namespace {

// Depth-first search in preference order. Stops at the first leaf that has
// a route for the method; remembers the first leaf that has any route.
struct Search {
  std::string_view method;
  const Segments& segs;
  Values values;               // raw parameter values on the current branch
  const void* known = nullptr;  // first leaf with routes (for Allow)
  std::string allow;
  const Route* found = nullptr;
  Values foundValues;
};

}  // namespace

namespace {
bool visit(const Router::Node* n, size_t i, Search& s);
}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view rawPath) const {
  auto segs = segments(rawPath.empty() ? std::string_view("/") : rawPath);
  Search s{method, segs, {}, nullptr, {}, nullptr, {}};
  visit(root_.get(), 0, s);
  Match m;
  m.pathKnown = s.found != nullptr || s.known != nullptr;
  m.bodyLimit = defaultLimit_;
  if (s.found) {
    if (auto byMethod = limits_.find(method); byMethod != limits_.end()) {
      if (auto it = byMethod->second.find(s.found->shape); it != byMethod->second.end())
        m.bodyLimit = it->second;
    }
    if (!inline_.empty()) {
      std::string mark;
      mark.reserve(method.size() + 1 + s.found->shape.size());
      mark.append(method).append(" ").append(s.found->shape);
      m.mayRunInline = inline_.contains(mark);
    }
    m.handler = &s.found->handler;
    m.pattern = s.found->pattern;
    for (size_t k = 0; k < s.found->paramNames.size() && k < s.foundValues.size(); ++k)
      m.params.push_back(routeParam(s.found->paramNames[k], s.foundValues[k]));
  } else {
    m.allow = std::move(s.allow);
  }
  return m;
}

namespace {

bool leaf(const Router::Node* n, Search& s) {
  if (n->routes.empty()) return false;
  if (auto it = n->routes.find(s.method); it != n->routes.end()) {
    s.found = &it->second;
    s.foundValues = s.values;
    return true;
  }
  if (!s.known) {
    s.known = n;
    s.allow = allowOf(n->routes);
  }
  return false;
}

bool visit(const Router::Node* n, size_t i, Search& s) {
  if (i == s.segs.size()) return leaf(n, s);
  std::string_view seg = s.segs[i];
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (visit(it->second.get(), i + 1, s)) return true;
  }
  if (n->param) {
    s.values.push_back(seg);
    if (visit(n->param.get(), i + 1, s)) return true;
    s.values.pop_back();
  }
  if (n->any) {
    // The catch-all takes the rest of the path, slashes included.
    const char* begin = seg.data();
    const char* end = s.segs.back().data() + s.segs.back().size();
    s.values.emplace_back(begin, static_cast<size_t>(end - begin));
    if (leaf(n->any.get(), s)) return true;
    s.values.pop_back();
  }
  return false;
}

}  // namespace

Status Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.rawPath);
  if (m.handler) {
    req.SetParams(std::move(m.params));
    req.route = m.pattern;
    return (*m.handler)(req, res);
  }
  if (!m.pathKnown) return Fail(HTTPError(404, "Not Found"));
  res.Header().Set("Allow", m.allow);
  if (req.method == "OPTIONS") {
    res.NoContent(204);
    return Ok();
  }
  return Fail(HTTPError(405, "Method Not Allowed"));
}

}  // namespace dovrane::server
