// The keys document in force, as admins put it and everyone reads it. The
// cache itself is shared state and lives in the Context. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/context.h"

namespace dovrane::service {

// keys.json and its signature as stored.
struct KeysFile {
  std::string document;
  std::string signature;
};

// Both stored rows, or nothing when either is missing.
Result<std::optional<KeysFile>> ReadKeysDocument(db::Querier& q);

class KeyService {
 public:
  explicit KeyService(Context& ctx) : ctx_(ctx) {}

  // Replaces keys.json and its signature (admin only). The signature must
  // verify against a root key, the document must parse and be unexpired,
  // and it must be issued after the stored one.
  Status Put(const Actor& actor, std::string_view document, std::string_view signature);
  // The stored document and signature, unchanged and unchecked (also after
  // expiry); "not found" unless both are stored. Served to everyone, so it
  // takes no actor.
  Result<KeysFile> Document();
  // The name of the cached document's key with exactly this id text, or "".
  // REQUIRES: not inside a transaction on this service's database (the
  // first call may load the document).
  std::string KeyName(std::string_view id);
  // The app's keys in the cached document in force (expiry not checked);
  // empty when there is none or it lists no key for the app. REQUIRES as
  // KeyName.
  std::vector<signing::PublicKey> AppKeys(std::string_view app) { return ctx_.KeysFor(app); }
  // Loads the keys document in force now rather than at its first use,
  // logging "keys.json not in force; ..." when it cannot be loaded. The
  // server calls it at start-up so that the warning is seen at once; later
  // calls do nothing.
  void Preload() { ctx_.EnsureKeys(); }

 private:
  Context& ctx_;
};

}  // namespace dovrane::service
