// Cost of a token check (Authenticate on a real SQLite database holding 1000
// tokens) while the database is being written, beside the same check on an
// idle database: while this process holds a transaction open (a long
// publication), and while another connection (as another process would)
// holds the write lock with this process's own writer waiting behind it.
// Reads run on their own connections, so these checks do not wait; had they
// shared the writer's connection, they would wait for the whole transaction
// (or the 10 s busy timeout). The idle check is also measured on a handle
// without readers (every statement on the one write connection, as before
// the reader pool), so the pool's own cost shows. Checks beside an open
// transaction come out cheaper than idle ones: SQLite then finds the file's
// shared lock already held in this process and skips the two fcntl calls that
// an idle read makes to take and drop it. Prints ratios; never fails.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "ratio_reporter.h"
#include "service/service.h"
#include "storage/storage.h"

using namespace dovrane;

namespace {

struct World {
  std::filesystem::path dir;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<service::Service> svc;
  std::shared_ptr<service::Service> oneConnection;  // the same file, no readers
  std::vector<std::string> texts;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dovrane-rbw-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = *db::Open(path());
    svc = *service::Service::New(db, storage::NewLocal((dir / "objects").string()),
                                 DiscardLogger(), config::Config{});
    service::Actor admin{.CLI = "bench"};
    (void)svc->Apps().Save(admin, "a", service::AppChanges{.Kind = "binary", .Access = "token"});
    for (int i = 0; i < 1000; ++i)
      texts.push_back(svc->Tokens().Create(admin, "t" + std::to_string(i), "read", {"a"}, {})->text);
    // Every run starts from a short log, as the held transactions leave it,
    // and with the pages and the readers' statements warm.
    (void)db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    oneConnection = *service::Service::New(*db::Open(path(), db::Options{.readers = 0}),
                                           storage::NewLocal((dir / "objects").string()),
                                           DiscardLogger(), config::Config{});
    for (const auto& t : texts) (void)svc->Tokens().Authenticate(t), (void)oneConnection->Tokens().Authenticate(t);
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / "bench.db").string(); }
};

World& world() {
  static World w;
  return w;
}

// A transaction on db kept open (or waiting to begin) until the holder goes.
class HeldTx {
 public:
  explicit HeldTx(db::DB& db) {
    t_ = std::thread([this, &db] {
      (void)db.Tx([this](db::Conn& c) -> Status {
        (void)c.Exec("UPDATE apps SET name = 'publishing' WHERE slug = 'a'");
        std::unique_lock lock(mu_);
        open_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return done_; });
        return Ok();
      });
    });
  }
  void WaitOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  ~HeldTx() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, done_ = false;
  std::thread t_;
};

void checkTokens(benchmark::State& state, World& w, service::Service& svc) {
  size_t i = 0;
  for (auto _ : state) {
    auto t = svc.Tokens().Authenticate(w.texts[i++ % w.texts.size()]);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuthenticateIdle(benchmark::State& state) { checkTokens(state, world(), *world().svc); }
BENCHMARK(BM_AuthenticateIdle);

void BM_AuthenticateIdleOneConnection(benchmark::State& state) {
  checkTokens(state, world(), *world().oneConnection);
}
BENCHMARK(BM_AuthenticateIdleOneConnection);

void BM_AuthenticateBesideOwnTransaction(benchmark::State& state) {
  World& w = world();
  HeldTx publication(*w.db);
  publication.WaitOpen();
  checkTokens(state, w, *w.svc);
}
BENCHMARK(BM_AuthenticateBesideOwnTransaction);

void BM_AuthenticateBesideOtherProcessLock(benchmark::State& state) {
  World& w = world();
  auto other = *db::Open(w.path());
  std::optional<HeldTx> theirs(std::in_place, *other);
  theirs->WaitOpen();
  HeldTx ours(*w.db);  // waits in BEGIN IMMEDIATE behind theirs, holding our writer
  checkTokens(state, w, *w.svc);
  theirs.reset();  // so that ours can begin, and end
}
BENCHMARK(BM_AuthenticateBesideOtherProcessLock);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    double idle = rep.At("BM_AuthenticateIdle");
    if (idle <= 0) return;
    std::printf("\nAuthenticate on an idle database: %.2f us\n", idle / 1000);
    if (double one = rep.At("BM_AuthenticateIdleOneConnection"); one > 0)
      std::printf("idle, reader pool / one shared connection: %.2f\n", idle / one);
    if (double own = rep.At("BM_AuthenticateBesideOwnTransaction"); own > 0)
      std::printf("beside this process's open transaction / idle: %.2f\n", own / idle);
    if (double other = rep.At("BM_AuthenticateBesideOtherProcessLock"); other > 0)
      std::printf("beside another process's write lock, own writer waiting / idle: %.2f\n",
                  other / idle);
  });
}
