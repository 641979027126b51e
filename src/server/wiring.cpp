// New with the real backend: the service's tokens, domain cache and
// database check, and the CI verifier.
#include "ciauth/verifier.h"
#include "server/server.h"
#include "service/service.h"

namespace dovrane::server {

Result<std::unique_ptr<Server>> New(Deps deps) {
  Backend b;
  if (auto svc = deps.Svc) {
    b.Authenticate = [svc](std::string_view text) { return svc->Tokens().Authenticate(text); };
    b.Domains = [svc]() { return svc->Domains().Cached(); };
    b.Ping = [svc]() { return svc->Ping(); };
  }
  if (auto ci = deps.CI) {
    b.Verify = [ci](std::string_view raw) { return ci->Verify(raw); };
  }
  return New(std::move(deps), std::move(b));
}

}  // namespace dovrane::server
