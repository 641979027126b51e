/*
 * Holds the engine-independent parts of the database. Row's typed readers build on its three
 * virtual readers, Querier's entry points all funnel into run, Conn passes statements to its
 * Session, and DB forwards to its Backend. DB adds the commit hook, calling onCommit_ after each
 * successful Tx and each successful writing statement outside a transaction. QueryRow stops after
 * the first row by failing with a private sentinel that it then swallows.
 */
#include "db/db.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "db/backend.h"
#include "db/migrate.h"

namespace dovrane::db {

Value Opt(const OptTime& t) { return t ? Value(*t) : Value(nullptr); }
Value Opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

Time Row::TimeAt(int col) const {
  auto t = ParseDBTime(Text(col));
  // Text that does not parse yields the zero Time rather than an error.
  return t ? *t : Time{};
}

OptTime Row::OptTimeAt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TimeAt(col);
}

void Misuse(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

namespace {
// Stops a query after its first row (not an error to the caller).
const Sentinel kStop{"stop"};
}  // namespace

Status Querier::Exec(std::string_view sql, const std::vector<Value>& args) {
  return run(sql, args, nullptr, true);
}

Status Querier::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& fn) {
  return run(sql, args, fn, false);
}

Result<bool> Querier::QueryRow(std::string_view sql, const std::vector<Value>& args,
                               const RowFn& fn) {
  bool found = false;
  Status s = Query(sql, args, [&](const Row& r) -> Status {
    found = true;
    DOVRANE_TRY(fn(r));
    // Failing with kStop makes the engine stop stepping after the first row. An error from fn
    // itself is returned before this point.
    return Fail(kStop);
  });
  // Only kStop is swallowed; found says whether any row was seen.
  if (!s && !s.error().Is(kStop)) return Fail(s.error());
  return found;
}

// The writes flag is ignored here, since the commit and its hook come from Tx.
Status Conn::run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn, bool) {
  if (opts_.trace) opts_.trace(sql, args);
  return s_.Run(sql, args, fn);
}

Status Conn::ExecScript(std::string_view sql) { return s_.ExecScript(sql); }

Status Conn::Apart(const std::function<Status()>& fn) {
  DOVRANE_TRY(s_.ExecScript("SAVEPOINT dovrane_apart"));
  Status s = fn();
  // Rolling back to a savepoint keeps it, so the RELEASE below is still needed to drop it. A
  // failure of either statement takes precedence over fn's result.
  if (!s) DOVRANE_TRY(s_.ExecScript("ROLLBACK TO SAVEPOINT dovrane_apart"));
  DOVRANE_TRY(s_.ExecScript("RELEASE SAVEPOINT dovrane_apart"));
  return s;
}
int64_t Conn::LastInsertId() const { return s_.LastInsertId(); }
int64_t Conn::Changes() const { return s_.Changes(); }

DB::DB(std::unique_ptr<Backend> b) : b_(std::move(b)) {}
DB::~DB() = default;

Status DB::run(std::string_view sql, const std::vector<Value>& args, const RowFn& fn,
               bool writes) {
  if (b_->opts.trace) b_->opts.trace(sql, args);
  Status s = b_->Run(sql, args, fn, writes);
  // The hook runs only after a writing statement succeeds; reads and failures skip it.
  if (s && writes && onCommit_) onCommit_();
  return s;
}

Status DB::Tx(const std::function<Status(Conn&)>& fn) {
  DOVRANE_TRY(b_->Tx(fn));
  if (onCommit_) onCommit_();
  return Ok();
}

Result<int64_t> DB::SchemaVersion() { return ReadSchemaVersion(*this); }
Engine DB::Kind() const { return b_->Kind(); }
void DB::OnCommit(std::function<void()> fn) { onCommit_ = std::move(fn); }
Result<int64_t> DB::DataVersion() { return b_->DataVersion(); }

namespace {

// poll(2) of one descriptor for input: whether it is readable (or closed).
bool pollReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

bool DB::ChangePending() const { return b_->ChangePending(); }

bool DB::AwaitChange(std::chrono::milliseconds timeout) const {
  int fd = b_->ChangeDescriptor();
  if (fd < 0) return false;
  // The poll's result is discarded, so true means a wait took place, whether or not anything
  // arrived before the timeout.
  pollReadable(fd, static_cast<int>(timeout.count()));
  return true;
}
Result<int64_t> DB::ReadConsistent(const std::function<Status(Querier&)>& fn) {
  return b_->ReadConsistent(fn);
}

}  // namespace dovrane::db
