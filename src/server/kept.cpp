/*
 * Builds answer-cache keys from the service's in-memory catalogue and serves cached answers. A key
 * carries the app's or the catalogue's stamps, so when the catalogue changes, lookups move to a
 * new key and nothing is evicted for it. Kept picks a path from the key and the request's thread.
 * With no key, it builds once for this request, and only on a worker. On a network thread it
 * serves only a hit. On a worker it looks up and builds on a miss. ServeKept writes what Kept
 * returns.
 */
#include "server/kept.h"

#include <fmt/format.h>

#include "server/answer_cache.h"
#include "server/pages.h"
#include "server/server.h"
#include "service/service.h"

namespace dovrane::server {

std::optional<std::string> AppAnswerKey(const Server& s, std::string_view kind,
                                        std::string_view slug, std::string_view variant) {
  auto cat = s.Svc() ? s.Svc()->Snapshot() : nullptr;
  const service::CatalogueApp* app = cat ? cat->Find(slug) : nullptr;
  if (!app) return std::nullopt;
  // Newlines separate the parts, so that a slug or kind cannot run into its neighbour.
  return fmt::format("{}\n{}\n{}\n{}", kind, slug, app->stamp, variant);
}

std::optional<std::string> CatalogueAnswerKey(const Server& s, std::string_view kind,
                                              std::string_view variant) {
  auto cat = s.Svc() ? s.Svc()->Snapshot() : nullptr;
  if (!cat) return std::nullopt;
  return fmt::format("{}\n{}\n{}\n{}", kind, cat->keysStamp, cat->appsStamp, variant);
}

Status NeedsWorker(const Request& req) {
  if (req.onNetworkThread) return Fail(kNeedsWorker);
  return Ok();
}

Result<std::shared_ptr<const KeptAnswer>> Kept(const Server& s, const Request& req,
                                               const std::optional<std::string>& key,
                                               const AnswerBuilder& build) {
  auto turnAndBuild = [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
    // The turn is a local of the lambda, so it is held for the whole of build() and, through
    // GetOrBuild, only when a build actually runs.
    DOVRANE_ASSIGN(RenderGate::Turn turn, s.Renders().Enter());
    return build();
  };
  std::shared_ptr<const KeptAnswer> a;
  if (!key) {
    DOVRANE_TRY(NeedsWorker(req));
    DOVRANE_ASSIGN(a, turnAndBuild());
  } else if (req.onNetworkThread) {
    a = s.Answers().Get(*key);
    if (!a) return Fail(kNeedsWorker);
  } else {
    DOVRANE_ASSIGN(a, s.Answers().GetOrBuild(*key, turnAndBuild));
  }
  return a;
}

Status ServeKept(const Server& s, Request& req, Response& res, const std::optional<std::string>& key,
                 const AnswerBuilder& build) {
  DOVRANE_ASSIGN(auto a, Kept(s, req, key, build));
  WriteKept(req, res, *a);
  return Ok();
}

}  // namespace dovrane::server
