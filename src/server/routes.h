// The route sets of the server. Each handler file defines one function that
// adds its routes to the server's router; New calls every function listed
// in routes.cpp once, on the thread that builds the server.
//
// Adding a set: define `void addXRoutes(Server& s)` in your handler file,
// declare it below and append it to the list in routes.cpp.
#pragma once

namespace dovrane::server {

class Server;

// GET and HEAD "/healthz" (the process answers) and "/readyz" (and its
// database does).
void addHealthRoutes(Server& s);
// The JSON API under "/api/v1" (server/api.h).
void addAPIRoutes(Server& s);

// The download paths and pages, for GET and HEAD (server/files.h).
void addFileRoutes(Server& s);

// The transparency log under "/log/", for GET and HEAD, when it is on
// (server/log_routes.cpp).
void addLogRoutes(Server& s);

// Calls every route set in order.
void registerRoutes(Server& s);

}  // namespace dovrane::server
