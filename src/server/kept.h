// Serving pages and documents from the answer cache (answer_cache.h): the
// key of an answer from the catalogue in memory, and the one step that
// looks it up, builds it on a miss (on a worker, under a render turn) and
// writes it with its ETag, answering If-None-Match with 304.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/request.h"
#include "util/error.h"

namespace dovrane::server {

class Server;
struct KeptAnswer;

using AnswerBuilder = std::function<Result<std::shared_ptr<const KeptAnswer>>()>;

// The key of an answer about one app: "<kind>\n<slug>\n<stamp>\n<variant>",
// the stamp the app has in the catalogue in memory. nullopt when the
// service keeps no catalogue (or the app is not in it): then the answer is
// built for this request alone.
std::optional<std::string> AppAnswerKey(const Server& s, std::string_view kind,
                                        std::string_view slug, std::string_view variant);

// The key of an answer that does not belong to one app, from the stamps of
// the catalogue in memory: "<kind>\n<keys stamp>\n<apps stamp>\n<variant>".
std::optional<std::string> CatalogueAnswerKey(const Server& s, std::string_view kind,
                                              std::string_view variant);

// The kept answer of key, built first when it is not kept (as below).
Result<std::shared_ptr<const KeptAnswer>> Kept(const Server& s, const Request& req,
                                               const std::optional<std::string>& key,
                                               const AnswerBuilder& build);

// Writes the kept answer of key, building it first when it is not kept.
// On a network thread a miss is Fail(kNeedsWorker), with nothing written;
// on a worker the build takes a render turn (server.max_renders), and
// concurrent requests for the same key share one build.
Status ServeKept(const Server& s, Request& req, Response& res, const std::optional<std::string>& key,
                 const AnswerBuilder& build);

// A step that blocks (the store, the database) refuses to run on a
// network thread: Fail(kNeedsWorker) there, Ok elsewhere.
Status NeedsWorker(const Request& req);

}  // namespace dovrane::server
