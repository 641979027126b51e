#include "util/worker_pool.h"

namespace dovrane {

namespace {
thread_local bool tlsWorker = false;
}  // namespace

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::OnWorker() { return tlsWorker; }

void WorkerPool::Submit(Job job) {
  bool wake;
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_relaxed);
    wake = idle_ > 0;
  }
  // A worker that is not waiting takes the job when it next looks at the
  // queue; waking nobody saves a contended lock and a futex call per job.
  if (wake) cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::run() {
  tlsWorker = true;
  while (true) {
    Job job;
    {
      MutexLock lock(mu_);
      while (!stopping_ && jobs_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    job();
  }
}

}  // namespace dovrane
