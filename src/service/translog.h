// The transparency log as the service keeps and serves it: every signature
// the service accepts is a leaf (appended by Context::AppendLeaf inside
// the transaction that accepts it), each leaf's permanent hashes are stored
// at their StoredHashIndex positions in log_hashes beside the leaf's line
// in log_leaves, and nothing is ever rewritten. The checkpoint is signed
// when asked for and the tree has grown since the last one this process
// signed (Ed25519 is deterministic, so one size always gets the same
// note): a request that follows a commit sees a checkpoint that includes
// it, and a burst of commits costs one signature per reader's look.
//
// Thread-safe: the checkpoint cache is behind its own mutex.
#pragma once

#include <cstdint>
#include <string>

#include "service/context.h"
#include "signing/tlog.h"
#include "util/mutex.h"

namespace dovrane::service {

// The number of leaves, read through q.
Result<int64_t> LogSize(db::Querier& q);
// Stored hashes by (level, index), read through q; a missing one is an error.
signing::tlog::HashReader StoredHashReader(db::Querier& q);

class TransparencyLog {
 public:
  explicit TransparencyLog(Context& ctx) : ctx_(ctx) {}

  // Whether signing.log_key is set; when not, nothing below answers.
  bool On() const { return ctx_.LogSigner() != nullptr; }
  std::string Origin() const;
  // The signed checkpoint of the tree as committed now.
  Result<std::string> Checkpoint() EXCLUDES(mu_);
  // A hash or data tile's bytes; "not found" unless the tree holds exactly
  // that tile (a partial tile only while it is the right edge or after).
  Result<std::string> Tile(const signing::tlog::Tile& t);
  // The lowest index of a leaf with this record hash; "not found" if none.
  Result<int64_t> Lookup(const signing::tlog::Hash& recordHash);
  // Recomputes every stored hash from the leaves and the root of the tree;
  // for the fault tests and `log verify`'s server-side twin. Returns the size.
  Result<int64_t> Recheck();

 private:
  Context& ctx_;
  Mutex mu_;
  int64_t signedSize_ GUARDED_BY(mu_) = -1;
  std::string signedNote_ GUARDED_BY(mu_);
};

}  // namespace dovrane::service
