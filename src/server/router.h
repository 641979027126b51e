// The router: routes by method and path over a tree of path segments. A
// pattern is made of static segments, one-segment parameters (":app") and a
// final catch-all ("*"). A static segment is preferred over a parameter and a
// parameter over the catch-all; when a preferred branch leads to no route for
// the path, the next one is tried. A path that no route matches is 404
// "Not Found"; a matched path without a route for the method is 405
// "Method Not Allowed" with an "Allow" header, and OPTIONS on it is answered
// 204 with "Allow".
//
// Registering: router.Add("GET", "/api/v1/apps/:app", handler), or with a
// list of methods: router.Add({"GET", "HEAD"}, "/:app/*", handler).
//
// Body limits belong to routes too: every request body may hold the
// router's default limit, except on a method and pattern given a limit of
// its own with Limit (kept when the handler is registered or replaced later,
// and whatever the pattern's parameters are named). The transport reads the
// limit after the request header, before the body.
//
// A parameter's value is percent-decoded; one holding a "%" that two hex
// digits do not follow is kept as written and marked so (PathParam), and
// the route's handler answers it: the JSON API refuses it by name, a file
// route looks for a file of that name.
//
// Routes are added while the server is built, on one thread; afterwards the
// router is only read and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.h"
#include "util/error.h"

namespace dovrane::server {

using Handler = std::function<Status(Request&, Response&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Registering the same method and pattern twice replaces the
  // handler. Patterns begin with "/"; "*" may only be the last segment.
  void Add(std::string_view method, std::string_view pattern, Handler h);
  void Add(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler h);

  // The body limit of requests routed to this method and pattern.
  void Limit(std::string_view method, std::string_view pattern, int64_t bytes);
  // The body limit of every other request.
  void DefaultLimit(int64_t bytes) { defaultLimit_ = bytes; }
  // Marks a route whose handler may run on a network thread: it answers
  // from memory, or says it needs a worker (kNeedsWorker) before it writes.
  void MayRunInline(std::string_view method, std::string_view pattern);
  void MayRunInline(std::initializer_list<std::string_view> methods, std::string_view pattern);

  // The outcome of matching one request.
  struct Match {
    const Handler* handler = nullptr;  // the route's handler, or null
    std::vector<PathParam> params;     // decoded values
    bool pathKnown = false;            // some route matched the path
    std::string allow;                 // "Allow" value when the method has no route
    int64_t bodyLimit = 0;             // bytes the request body may hold
    bool mayRunInline = false;         // marked with MayRunInline
    std::string_view pattern;          // the route's pattern (lives as long as the router)
  };
  // Matches a raw (still percent-encoded) path and a method.
  Match Find(std::string_view method, std::string_view rawPath) const;

  // Routes the request: sets its parameters and route and runs the handler, or
  // answers 404/405/OPTIONS as described above.
  Status Serve(Request& req, Response& res) const;

  struct Node;  // one path segment of the tree (router.cpp)

 private:
  std::unique_ptr<Node> root_;
  // By method, then by pattern with its parameters' names left out.
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> limits_;
  int64_t defaultLimit_ = 0;
  // "<method> <shape>" of the routes marked with MayRunInline.
  std::set<std::string, std::less<>> inline_;
};

}  // namespace dovrane::server
