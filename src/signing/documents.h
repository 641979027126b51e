// The three signed documents of the chain of trust: a version's SHA256SUMS,
// a channel manifest (one canonical byte form, built independently by the
// server and the CI client and compared byte for byte) and keys.json (kept
// exactly as signed; no canonical form).
//
// Thread-safe: pure functions; a parsed KeyList is not changed afterwards
// and may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signing/minisign.h"
#include "util/error.h"
#include "util/time.h"

namespace dovrane::signing {

struct SumsEntry {
  std::string Name;
  std::string SHA256;  // hexadecimal, either case
};

// The SHA256SUMS text: "<lower-case digest>  <name>\n" per entry, sorted by
// name in byte order; the caller's list is not changed.
std::string Sums(std::vector<SumsEntry> entries);

struct Provenance {
  std::string Commit;
  std::string Pipeline;
  std::string Tag;
};

// The version that the devices outside a staged rollout keep.
struct RolloutFrom {
  std::string Version;
  int64_t VersionCode = 0;  // 0: member omitted
  std::string SumsSHA256;
  bool operator==(const RolloutFrom&) const = default;
};

struct Manifest {
  std::string App;
  std::string Channel;
  int64_t Serial = 0;
  Time Issued{};
  OptTime Expires;
  std::string Version;
  int64_t VersionCode = 0;  // 0: member omitted
  std::string SumsSHA256;
  std::vector<std::string> Yanked;
  signing::Provenance Provenance;
  // A staged rollout in progress: the share of devices (1 to 99) that get
  // Version; the others keep RolloutFrom. 0: no rollout (every device).
  int64_t Rollout = 0;
  RolloutFrom From;  // meaningful only while Rollout is set

  // The canonical bytes: two-space indented JSON in the member order above,
  // "expires" omitted when unset, "version_code" when 0, empty provenance
  // members omitted, "rollout" and "rollout_from" (its "version_code" when
  // 0 omitted) only while a rollout is in progress; times in UTC; no final
  // line feed.
  std::string Canonical() const;
};

// Whether a device is inside a staged rollout of version at percent: the
// first four bytes of SHA-256 of "<app>/<channel>/<version>/<device>", read
// as a big-endian unsigned number, modulo 100 are below percent. The same
// device gets the same answer for one rolling version, and a device inside
// at one percentage is inside at every higher one.
bool InsideRollout(std::string_view app, std::string_view channel, std::string_view version,
                   std::string_view device, int64_t percent);

// A device id as the update check and `get --device` take it: 1 to 128
// printable ASCII characters.
bool ValidDevice(std::string_view device);

// Reads a manifest (unknown members ignored, absent ones left empty). The
// error is the JSON decoder's.
Result<Manifest> ParseManifest(std::string_view data);

struct Key {
  std::string ID;         // "%016X" (compared without regard to case)
  std::string Name;
  std::string PublicKey;  // a .pub file's text or its Base64 line
  std::vector<std::string> Apps;
};

struct KeyList {
  Time Issued{};
  Time Expires{};
  // The zone offsets the two times were written in (seconds east of UTC;
  // nullopt: "Z" or absent), so that messages show them as written.
  std::optional<int> IssuedOffset, ExpiresOffset;
  std::vector<Key> Keys;

  // keys.json as the keyring command writes it: two-space indented, times
  // in UTC, ending in a line feed.
  std::string JSON() const;
};

// Reads keys.json and checks that it has not expired at `now` and that each
// key's id matches its public key. Errors: "keys.json: <decoder error>",
// "keys.json expired at <expires>", "keys.json key <i>: <reason>".
Result<KeyList> ParseKeyList(std::string_view data, Time now);

// The "issued" time of a keys.json text and the offset it was written in,
// read without any other check (the zero time when absent); for comparing
// with a stored document that may no longer be valid.
Result<std::pair<Time, std::optional<int>>> KeyListIssued(std::string_view data);

// The public keys that may sign for the app, in document order (a key that
// names the app twice comes twice; one that no longer parses is left out).
std::vector<PublicKey> KeysFor(const KeyList& list, std::string_view app);

}  // namespace dovrane::signing
