/*
 * Turns result rows into model records by fixed column positions that follow the kColumns lists in
 * records.h, so a change to a list's order must be matched in its scanner's indices. Enumerated
 * columns go through enumAt, which makes the whole scan fail on unknown stored text. The other
 * scanners return records without a Result, and ScanFile and ScanChannel take a starting column so
 * that they can read the tail of a joined row.
 */
#include "service/records.h"

#include "util/quote.h"

namespace dovrane::service {
namespace {

// The schema's CHECK constraints admit only the table's texts, so a failure
// here means a database changed behind the service's back.
template <models::Enumerated E>
Result<E> enumAt(const db::Row& r, int col, std::string_view column) {
  // Parses the stored text into the enum; on failure the error names the column, the quoted text
  // and the accepted choices.
  std::string text = r.Text(col);
  if (auto v = models::Parse<E>(text)) return *v;
  return Failf("stored {} {}: {}", column, Quote(text), models::Choices<E>());
}

}  // namespace

Result<models::App> ScanApp(const db::Row& r) {
  // Indices 2 and 3 are kind and access in kAppColumns order; the enum fields are read first so
  // that a bad value fails before the record is built.
  DOVRANE_ASSIGN(auto kind, enumAt<models::AppKind>(r, 2, "apps.kind"));
  DOVRANE_ASSIGN(auto access, enumAt<models::AppAccess>(r, 3, "apps.access"));
  return models::App{r.Text(0), r.Text(1), kind,      access,
                     r.Text(4), r.Text(5), r.Text(6), r.TimeAt(7)};
}

models::Version ScanVersion(const db::Row& r) {
  models::Version v;
  v.ID = r.Int(0);
  v.App = r.Text(1);
  v.Version = r.Text(2);
  v.Major = r.Int(3);
  v.Minor = r.Int(4);
  v.Patch = r.Int(5);
  v.VersionCode = r.Int(6);
  v.Notes = r.Text(7);
  v.CommitSHA = r.Text(8);
  v.PipelineID = r.Text(9);
  v.Tag = r.Text(10);
  v.PublishedBy = r.Text(11);
  v.PublishedAt = r.TimeAt(12);
  v.YankedAt = r.OptTimeAt(13);
  v.YankReason = r.Text(14);
  v.SumsSHA256 = r.Text(15);
  v.SignedBy = r.Text(16);
  return v;
}

// Reads nine columns from first on; after a version's seventeen columns in a join, first = 17
// reads the file from columns 17 to 25.
models::File ScanFile(const db::Row& r, int first) {
  int c = first;
  return {r.Int(c),      r.Int(c + 1),  r.Text(c + 2), r.Text(c + 3),  r.Text(c + 4),
          r.Int(c + 5),  r.Text(c + 6), r.Text(c + 7), r.TimeAt(c + 8)};
}

// version_id and rollout_from_id are read as optional integers and expires_at as an optional time,
// since those columns may be NULL.
models::Channel ScanChannel(const db::Row& r, int first) {
  int c = first;
  return {r.Text(c),         r.Text(c + 1), r.OptInt(c + 2), r.Int(c + 3), r.Text(c + 4),
          r.OptTimeAt(c + 5), r.TimeAt(c + 6), r.Int(c + 7),   r.OptInt(c + 8)};
}

Result<models::Token> ScanToken(const db::Row& r) {
  models::Token t;
  // The role is parsed first, so an unknown stored role fails the scan before any other field is
  // filled.
  DOVRANE_ASSIGN(t.Role, enumAt<models::TokenRole>(r, 3, "tokens.role"));
  t.ID = r.Text(0);
  t.Hash = r.Text(1);
  t.Label = r.Text(2);
  t.Apps = r.Text(4);
  t.CreatedAt = r.TimeAt(5);
  t.ExpiresAt = r.OptTimeAt(6);
  t.RevokedAt = r.OptTimeAt(7);
  t.LastSeenAt = r.OptTimeAt(8);
  t.LastSeenApp = r.Text(9);
  t.LastSeenVersion = r.Text(10);
  return t;
}

Result<models::Domain> ScanDomain(const db::Row& r) {
  DOVRANE_ASSIGN(auto mode, enumAt<models::DomainMode>(r, 3, "domains.mode"));
  return models::Domain{r.Text(0), r.Text(1), r.Text(2), mode, r.Text(4)};
}

Result<models::Publisher> ScanPublisher(const db::Row& r) {
  // The provider is column 2 in kPublisherColumns order.
  DOVRANE_ASSIGN(auto provider, enumAt<models::PublisherProvider>(r, 2, "publishers.provider"));
  return models::Publisher{r.Int(0),  r.Text(1), provider, r.Text(3),
                           r.Text(4), r.Text(5), r.TimeAt(6)};
}

models::Event ScanEvent(const db::Row& r) {
  return {r.Int(0), r.TimeAt(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6)};
}

}  // namespace dovrane::service
