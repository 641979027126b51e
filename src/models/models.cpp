/*
 * Implements the record methods: parsing and ordering X.Y.Z versions, and the token checks for
 * whether a token is usable now and which apps it reaches.
 */
#include "models/models.h"

#include <fmt/format.h>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::models {

bool SemVer::Less(const SemVer& o) const {
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Patch < o.Patch;
}

std::string SemVer::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

Result<SemVer> ParseSemVer(std::string_view text) {
  auto parts = Split(text, ".");
  auto bad = [&] { return Failf("version {} is not X.Y.Z", Quote(text)); };
  if (parts.size() != 3) return bad();
  int64_t v[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[static_cast<size_t>(i)];
    // At most 9 digits keeps n below 10^9, so the int64 cannot overflow. A leading zero is
    // refused: "1.02.3" fails, while "1.0.3" passes.
    if (p.empty() || p.size() > 9 || (p.size() > 1 && p[0] == '0')) return bad();
    int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + (c - '0');
    }
    v[i] = n;
  }
  return SemVer{v[0], v[1], v[2]};
}

bool Token::Active(Time now) const {
  // Revocation wins over any expiry. A token with no expiry never lapses, and at the expiry
  // instant itself it is already inactive.
  if (RevokedAt) return false;
  return !ExpiresAt || now < *ExpiresAt;
}

bool Token::Covers(std::string_view slug) const {
  // An admin token covers every slug; any other role reaches only the slugs listed in Apps.
  if (Role == TokenRole::kAdmin) return true;
  for (const auto& a : Fields(Apps))
    if (a == slug) return true;
  return false;
}

}  // namespace dovrane::models
