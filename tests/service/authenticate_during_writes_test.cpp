// Token checks keep answering while the catalogue is being written: by a
// publication of this process, or by another process's long transaction.
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "access_fixture.h"
#include "support/pg_server.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;

class AuthenticateDuringWritesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    AddApp("a", "token");
    auto r = svc_->Tokens().Create(Admin(), "device", "read", {"a"}, Duration::zero());
    ASSERT_TRUE(r) << r.error().message();
    text_ = r->text;
  }
  // Accepted, and refused for a wrong secret, as outside any write.
  void ExpectAnswers() {
    auto ok = svc_->Tokens().Authenticate(text_);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Label, "device");
    std::string wrong = text_;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    auto refused = svc_->Tokens().Authenticate(wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(service::kForbidden));
  }
  std::string text_;
};

TEST_F(AuthenticateDuringWritesTest, WhileThisProcessHoldsATransaction) {
  std::promise<void> open, checked;
  auto checkedF = checked.get_future();
  bool answeredInside = false;
  std::thread publication([&] {
    (void)db_->Tx([&](db::Conn& tx) -> Status {
      DOVRANE_TRY(tx.Exec("UPDATE apps SET name = 'changing' WHERE slug = 'a'"));
      open.set_value();
      answeredInside = checkedF.wait_for(30s) == std::future_status::ready;
      return Ok();
    });
  });
  open.get_future().wait();
  ExpectAnswers();
  checked.set_value();
  publication.join();
  EXPECT_TRUE(answeredInside) << "token checks waited for the transaction";
}

// Another process holds every token row locked in an open transaction (on
// SQLite, the database's write lock with it).
TEST_F(AuthenticateDuringWritesTest, WhileAnotherProcessHoldsTheWriteLock) {
  auto other = svc_->Tokens().Create(Admin(), "other", "read", {"a"}, Duration::zero());
  ASSERT_TRUE(other) << other.error().message();
  const char* hold = "UPDATE tokens SET label = 'x'";
  std::function<void()> rollback;
  if (OnPostgres()) {
    auto session = std::make_shared<PgSession>(CatalogueURL(dir_ / "catalogue1.db"));
    auto held = session->Exec(std::string("BEGIN; ") + hold);
    ASSERT_TRUE(held) << held.error().message();
    rollback = [session] { (void)session->Exec("ROLLBACK"); };
  } else {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "catalogue1.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, (std::string("BEGIN IMMEDIATE; ") + hold).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    rollback = [h] {
      sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(h);
    };
  }
  // This process's own writer of a token is stuck behind it too.
  std::atomic<bool> writing = false, written = false;
  std::thread admin([&] {
    writing = true;
    (void)svc_->Tokens().Revoke(Admin(), other->token.ID);
    written = true;
  });
  while (!writing) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  ExpectAnswers();
  EXPECT_FALSE(written) << "token checks waited until the writer gave up";
  rollback();
  admin.join();
}

}  // namespace
}  // namespace dovrane::testing
