// Trusted publishers: the CI identities that may publish and promote an
// app. Their matching against a CI job is Context::CIAllows, which
// publishing and channel moves use too. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "service/apps.h"
#include "service/context.h"

namespace dovrane::service {

// A trusted publisher as an admin gives it; the provider is the caller's
// text.
struct PublisherInput {
  std::string App, Provider, Issuer, GitLabProject, GitLabProjectID;
};

class PublisherService {
 public:
  // Checks the app through apps.
  PublisherService(Context& ctx, AppService& apps) : ctx_(ctx), apps_(apps) {}

  // Trusts a CI identity for an app (admin only); returns the stored row.
  Result<models::Publisher> Add(const Actor& actor, const PublisherInput& in);
  // The app's publishers by id (admin only; empty for an unknown slug).
  Result<std::vector<models::Publisher>> List(const Actor& actor, const std::string& slug);
  // Removes one publisher of the app (admin only); "not found" otherwise.
  Status Remove(const Actor& actor, const std::string& slug, int64_t id);

 private:
  Context& ctx_;
  AppService& apps_;
};

}  // namespace dovrane::service
