// A fixed set of threads that run blocking work: the server's handlers and
// body reads (database, object store, hashing, outgoing HTTP), which its
// network threads must never wait on, and verify-store's object checks.
// Jobs start in the order submitted; the queue is not bounded, so a caller
// bounds what it queues (the server has at most one job queued per open
// connection, verify-store a window of checks).
//
// Thread-safe: Submit may be called from any thread. Stop (or the
// destructor) runs the jobs still queued, then joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace dovrane {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);
  void Stop();
  int Size() const { return static_cast<int>(threads_.size()); }
  // Jobs submitted and not yet started; read without the lock (metrics).
  int64_t Queued() const { return queued_.load(std::memory_order_relaxed); }

  // True on a thread of any WorkerPool.
  static bool OnWorker();

 private:
  void run();

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int idle_ GUARDED_BY(mu_) = 0;  // workers waiting for a job
  std::vector<std::thread> threads_;
  std::atomic<int64_t> queued_{0};
};

}  // namespace dovrane
