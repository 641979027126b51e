// The worker pool: jobs start in the order submitted, the queue count is
// what waits, and stopping runs what is still queued.
#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace dovrane {
namespace {

TEST(WorkerPool, OneThreadRunsJobsInOrderAndStopRunsWhatIsQueued) {
  WorkerPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> started;
  pool.Submit([&started, open] {
    started.set_value();
    open.wait();
  });
  started.get_future().wait();

  // The one thread is held: everything below waits in the queue.
  std::vector<int> order;  // written by the pool's one thread only
  for (int i = 0; i < 5; ++i) pool.Submit([&order, i] { order.push_back(i); });
  EXPECT_EQ(pool.Queued(), 5);
  EXPECT_FALSE(WorkerPool::OnWorker());

  gate.set_value();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.Queued(), 0);
}

TEST(WorkerPool, JobsRunOnThePoolsThreads) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.Size(), 3);
  std::vector<std::promise<bool>> onWorker(6);
  for (auto& p : onWorker) pool.Submit([&p] { p.set_value(WorkerPool::OnWorker()); });
  for (auto& p : onWorker) EXPECT_TRUE(p.get_future().get());
  pool.Stop();
  pool.Stop();  // a second stop is a no-op
}

}  // namespace
}  // namespace dovrane
