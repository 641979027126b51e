// The keys document in force: put, load, cache and the app keys from it.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "access_fixture.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "support/service_probe.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::testing {
namespace {

using namespace std::chrono_literals;
using signing::KeyAlgorithm;
using signing::SecretKey;

// One entry of a hand-written keys.json. It holds the key whose id and public half are written,
// its display name, and the app slugs it may sign. The last flag writes the id in lower case,
// which lets a test check that ids are matched exactly. The key is not owned and points at fixture
// members that outlive the document.
struct KeyEntry {
  const SecretKey* key;
  std::string name;
  std::vector<std::string> apps;
  bool lowerID = false;
};

// keys.json written by hand, so that tests choose the zones of its times.
std::string keysJSON(std::string issued, std::string expires, const std::vector<KeyEntry>& keys) {
  // Issued and expires are written verbatim, so a test can pick offsets and fractional seconds
  // that a parsed time would normalise away. Doubled braces are fmt escapes for literal braces.
  std::string out = fmt::format("{{\n  \"issued\": \"{}\",\n  \"expires\": \"{}\",\n  \"keys\": [",
                                issued, expires);
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string id = keys[i].key->Public().IdText();
    if (keys[i].lowerID) id = ToLower(id);
    std::string apps;
    // Builds the body of a JSON string array, for example {"a", "b"} gives "a", "b". No apps gives
    // an empty array. Names and slugs are not escaped, so they must not contain quotes.
    for (const auto& a : keys[i].apps) apps += (apps.empty() ? "\"" : ", \"") + a + "\"";
    // The comma is written before every entry but the first, so the list never ends in a trailing
    // comma.
    out += fmt::format("{}\n    {{\"id\": \"{}\", \"name\": \"{}\", \"public_key\": \"{}\", "
                       "\"apps\": [{}]}}",
                       i ? "," : "", id, keys[i].name, keys[i].key->Public().Base64(), apps);
  }
  // The exact bytes matter, because Put is expected to store and serve the document unchanged.
  return out + "\n  ]\n}\n";
}

// Each test gets fresh keys. root_ is the only root trusted by the service Start() builds from
// cfg_. appKey_ and otherKey_ are the app keys that the documents list.
class KeysTest : public ServiceFixture {
 protected:
  void SetUp() override {
    root_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    appKey_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    otherKey_ = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
    cfg_.signing.root_keys = {root_.Public().Base64()};
    Start();
  }
  // Signs with the fixture clock now_ as the signing time.
  std::string Sign(const std::string& doc, const SecretKey& by) {
    return signing::Sign(by, doc, now_);
  }
  // Issued at 2026-01-01 10:00 +02:00, expiring 2026-03-01 12:00 +02:00.
  std::string Doc(std::string issued = "2026-01-01T10:00:00+02:00") {
    // appKey_ may sign a and b, while otherKey_ may sign only b. keysFor("b") therefore yields
    // both keys in document order, and the two names let KeyName be checked.
    return keysJSON(issued, "2026-03-01T12:00:00+02:00",
                    {{&appKey_, "release", {"a", "b"}}, {&otherKey_, "spare", {"b"}}});
  }
  // The accepted path: an admin actor and a signature by the trusted root.
  Status Put(const std::string& doc) { return svc_->Keys().Put(Admin(), doc, Sign(doc, root_)); }
  // Reduces keys to their id text, so vectors compare with EXPECT_EQ and print readably on
  // failure.
  std::vector<std::string> IDs(const std::vector<signing::PublicKey>& keys) {
    std::vector<std::string> ids;
    for (const auto& k : keys) ids.push_back(k.IdText());
    return ids;
  }

  SecretKey root_, appKey_, otherKey_;
};

TEST_F(KeysTest, PutStoresTheExactBytesAndCachesTheDocument) {
  std::string doc = Doc();
  std::string sig = Sign(doc, root_);
  ASSERT_TRUE(svc_->Keys().Put(Admin(), doc, sig));
  auto stored = svc_->Keys().Document();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document, doc);
  EXPECT_EQ(stored->signature, sig);
  // The name is answered from the cache filled by Put, with no further load.
  EXPECT_EQ(svc_->Keys().KeyName(appKey_.Public().IdText()), "release");
  EXPECT_EQ(IDs(ServiceProbe::keysFor(*svc_, "b")),
            (std::vector<std::string>{appKey_.Public().IdText(), otherKey_.Public().IdText()}));

  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Action, "keys-put");
  EXPECT_EQ(ev[0].App, "");
  EXPECT_EQ(ev[0].Version, "");
  EXPECT_EQ(ev[0].Actor, "cli:tester");
  // The detail gives the key count and only the date part of expires.
  EXPECT_EQ(ev[0].Detail, "2 keys, expires 2026-03-01");
}

TEST_F(KeysTest, ExpiryDateIsWrittenInTheDocumentsOwnZone) {
  // 23:30 at -05:00 is already 2 March in UTC.
  std::string doc = keysJSON("2026-01-01T00:00:00Z", "2026-03-01T23:30:00-05:00",
                             {{&appKey_, "release", {"a"}}});
  // 23:30 at -05:00 is 04:30 UTC on 2 March. The detail keeps 1 March, so the date is not
  // converted to UTC.
  ASSERT_TRUE(Put(doc));
  EXPECT_EQ(Events()[0].Detail, "1 keys, expires 2026-03-01");
}

// Every refusal must leave the stored rows, the cached names and the event count as they were
// after the first put.
TEST_F(KeysTest, RefusedPutsChangeNothing) {
  ASSERT_TRUE(Put(Doc()));
  const int64_t events = Count("events");
  auto before = svc_->Keys().Document();
  ASSERT_TRUE(before);

  // A valid and newer document. It is refused here only for the actor or the signature that comes
  // with it.
  std::string later = keysJSON("2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z",
                               {{&otherKey_, "replacement", {"a"}}});
  // 23:00 at +01:00 on 31 December, before the fixture clock, so the document is already expired.
  std::string expired = keysJSON("2026-02-01T00:00:00Z", "2025-12-31T23:00:00+01:00",
                                 {{&otherKey_, "replacement", {"a"}}});
  // The id field is not the id of the public key that the entry carries.
  std::string badKey = fmt::format(
      "{{\"issued\": \"2026-02-01T00:00:00Z\", \"expires\": \"2026-03-01T00:00:00Z\", "
      "\"keys\": [{{\"id\": \"0000000000000000\", \"name\": \"x\", \"public_key\": \"{}\", "
      "\"apps\": [\"a\"]}}]}}",
      appKey_.Public().Base64());
  std::string sig = Sign(later, root_);
  // Flipping one bit in the middle keeps the signature's length and form but breaks its content.
  std::string flipped = sig;
  flipped[flipped.size() / 2] ^= 1;

  // An empty want only checks that the error is kInvalid and starts with "invalid: keys.json". The
  // exact message is not pinned.
  struct Case {
    const char* name;
    service::Actor actor;
    std::string doc, sig, want;
  };
  // The last three cases show that newness compares instants, not text. 08:00Z is the same instant
  // as 10:00+02:00, and each message quotes both issued times as written.
  const Case cases[] = {
      {"publish token", TokenActor("publish", "a"), later, sig, "forbidden"},
      {"ci job", CIActor(), later, sig, "forbidden"},
      {"signed by an app key", Admin(), later, Sign(later, appKey_),
       "invalid: keys.json: signature not accepted: no trusted key " +
           appKey_.Public().IdText() + " verifies it"},
      {"signature of another document", Admin(), later, Sign(Doc(), root_), ""},
      {"damaged signature", Admin(), later, flipped, ""},
      {"not a signature", Admin(), later, "hello", ""},
      {"expired", Admin(), expired, Sign(expired, root_),
       "invalid: keys.json expired at 2025-12-31T23:00:00+01:00"},
      {"key id does not match", Admin(), badKey, Sign(badKey, root_),
       "invalid: keys.json key 0: id 0000000000000000 does not match its public key (" +
           appKey_.Public().IdText() + ")"},
      {"not JSON", Admin(), "{", Sign("{", root_), ""},
      {"same issued time", Admin(), Doc(), Sign(Doc(), root_),
       "conflict: keys.json issued 2026-01-01T10:00:00+02:00 is not newer than the one in force "
       "(2026-01-01T10:00:00+02:00)"},
      {"same instant in another zone", Admin(), Doc("2026-01-01T08:00:00Z"),
       Sign(Doc("2026-01-01T08:00:00Z"), root_),
       "conflict: keys.json issued 2026-01-01T08:00:00Z is not newer than the one in force "
       "(2026-01-01T10:00:00+02:00)"},
      {"older", Admin(), Doc("2025-12-01T00:00:00Z"), Sign(Doc("2025-12-01T00:00:00Z"), root_),
       "conflict: keys.json issued 2025-12-01T00:00:00Z is not newer than the one in force "
       "(2026-01-01T10:00:00+02:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = svc_->Keys().Put(c.actor, c.doc, c.sig);
    // ASSERT stops at the first accepted put, since it would change the state that later cases and
    // the final checks compare against.
    ASSERT_FALSE(st);
    if (c.want.empty()) {
      EXPECT_TRUE(st.error().Is(service::kInvalid)) << st.error().message();
      EXPECT_TRUE(st.error().message().starts_with("invalid: keys.json"))
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  EXPECT_EQ(Count("events"), events);
  auto after = svc_->Keys().Document();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->document, before->document);
  EXPECT_EQ(after->signature, before->signature);
  // Both names still come from Doc(), so no refused document reached the cache.
  EXPECT_EQ(svc_->Keys().KeyName(appKey_.Public().IdText()), "release");
  EXPECT_EQ(svc_->Keys().KeyName(otherKey_.Public().IdText()), "spare");
}

// 08:00:00.5Z is half a second after the 10:00+02:00 in force, so fractional seconds count toward
// being newer. The new document replaces the old one whole, and appKey_, absent from it, loses its
// name.
TEST_F(KeysTest, ALaterDocumentWithFewerKeysReplacesTheOne) {
  ASSERT_TRUE(Put(Doc()));
  std::string next = keysJSON("2026-01-01T08:00:00.5Z", "2026-06-01T00:00:00Z",
                              {{&otherKey_, "successor", {"a"}}});
  ASSERT_TRUE(Put(next));
  EXPECT_EQ(svc_->Keys().Document()->document, next);
  EXPECT_EQ(svc_->Keys().KeyName(appKey_.Public().IdText()), "");
  EXPECT_EQ(IDs(ServiceProbe::keysFor(*svc_, "a")), std::vector<std::string>{otherKey_.Public().IdText()});
  // Events()[0] is this second put's event, because the first put's event also exists.
  EXPECT_EQ(Events()[0].Detail, "1 keys, expires 2026-06-01");
}

// A keys.json row that does not decode, with no signature row. A document issued in 2000 is still
// accepted, so the newer-than check is skipped.
TEST_F(KeysTest, AStoredValueThatDoesNotDecodeImposesNoCondition) {
  ASSERT_TRUE(db_->Exec("INSERT INTO settings (key, value) VALUES ('keys.json', ?)",
                        {db::Blob{"not json at all"}}));
  ASSERT_TRUE(Put(Doc("2000-01-01T00:00:00Z")));
  EXPECT_EQ(svc_->Keys().KeyName(appKey_.Public().IdText()), "release");
}

// Start() rebuilds the service from the changed cfg_. The refusal writes no settings row.
TEST_F(KeysTest, NoRootKeysRefusesEveryDocument) {
  cfg_.signing.root_keys.clear();
  Start();
  Status st = Put(Doc());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid: no signing.root_keys configured");
  EXPECT_EQ(Count("settings"), 0);
}

// Root keys may carry surrounding whitespace, and a document signed by either root is accepted.
// The second put needs an issued time later than 08:00Z on 1 January.
TEST_F(KeysTest, EitherAlgorithmMayBeTheRoot) {
  SecretKey slRoot = signing::GenerateSecretKey(KeyAlgorithm::kSLHDSA);
  cfg_.signing.root_keys = {" " + slRoot.Public().Base64() + "\n", root_.Public().Base64()};
  Start();
  std::string doc = Doc();
  ASSERT_TRUE(svc_->Keys().Put(Admin(), doc, Sign(doc, slRoot)));
  ASSERT_TRUE(Put(Doc("2026-01-02T00:00:00Z")));
}

// Construction fails with the same message the key parser gives. A separate catalogue keeps the
// fixture's database out of it.
TEST_F(KeysTest, ARootKeyThatDoesNotParseStopsTheService) {
  // 42 bytes of base64, so the configuration's own check lets it through.
  std::string bad = Base64Encode(std::string(42, 'x'));
  auto want = signing::ParsePublicKey(bad);
  ASSERT_FALSE(want);
  cfg_.signing.root_keys = {root_.Public().Base64(), bad};
  auto db = OpenCatalogue(dir_ / "other.db");
  ASSERT_TRUE(db);
  auto svc = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg_);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), want.error().message());
}

TEST_F(KeysTest, StartingLoadsTheStoredDocumentOrWarns) {
  // Construction reads the system clock (the test clock is set afterwards),
  // so these documents expire far from today on either side.
  std::vector<std::string> lines;
  // Builds a service on the given database with a logger that captures lines, then preloads as the
  // server does. Failed construction yields nullptr after the EXPECT has reported it.
  auto started = [&](std::shared_ptr<db::DB> db) {
    lines.clear();
    auto log = std::make_shared<Logger>(kLevelDebug, false,
                                        [&](std::string_view l) { lines.emplace_back(l); });
    auto svc = service::Service::New(db, storage::NewLocal(dir_ / "objects"), log, cfg_);
    EXPECT_TRUE(svc) << "an unusable document does not stop the service";
    if (svc) (*svc)->Keys().Preload();  // what the server does when it starts
    return svc ? *svc : nullptr;
  };

  // The fixture's database has no document yet, so preloading logs nothing.
  auto fresh = started(db_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(lines.empty()) << "no document is not a failure";

  // Expires in 2099, so the system clock read at construction is before it.
  ASSERT_TRUE(Put(keysJSON("2026-01-01T00:00:00Z", "2099-01-01T00:00:00Z",
                           {{&appKey_, "release", {"a"}}})));
  auto loaded = started(db_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(loaded->Keys().KeyName(appKey_.Public().IdText()), "release");

  // A separate catalogue whose document is put under a test clock in 2000. By the system clock it
  // has long expired when the next service starts.
  auto db = OpenCatalogue(dir_ / "old.db");
  ASSERT_TRUE(db);
  auto old = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg_);
  ASSERT_TRUE(old);
  now_ = FromUnix(946684800);  // 2000-01-01
  (*old)->SetClock([this] { return now_; });
  std::string doc = keysJSON("2000-01-01T00:00:00Z", "2000-06-01T12:00:00+02:00",
                             {{&appKey_, "release", {"a"}}});
  ASSERT_TRUE((*old)->Keys().Put(Admin(), doc, Sign(doc, root_)));
  auto warned = started(*db);
  ASSERT_TRUE(warned);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("keys.json not in force; promotions are refused until a new one is put"),
            std::string::npos);
  EXPECT_NE(lines[0].find("err=\"invalid: keys.json expired at 2000-06-01T12:00:00+02:00\""),
            std::string::npos)
      << lines[0];
  // The expired document loads no names, but Document still returns its stored rows.
  EXPECT_EQ(warned->Keys().KeyName(appKey_.Public().IdText()), "");
  EXPECT_TRUE(warned->Keys().Document()) << "the stored document is still served";
}

// Commands that never need the keys document do not verify it: it loads at
// the first call that uses it, once, however many threads ask at once.
TEST_F(KeysTest, TheDocumentLoadsAtItsFirstUseOnce) {
  // The writer lives only in this block. Its 2000 clock lets the put accept a document that the
  // next service, on the system clock, finds expired.
  auto db = OpenCatalogue(dir_ / "lazy.db");
  ASSERT_TRUE(db);
  {
    auto writer =
        service::Service::New(*db, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg_);
    ASSERT_TRUE(writer);
    (*writer)->SetClock([] { return FromUnix(946684800); });  // 2000-01-01
    std::string doc = keysJSON("2000-01-01T00:00:00Z", "2000-06-01T00:00:00Z",
                               {{&appKey_, "release", {"a"}}});
    ASSERT_TRUE((*writer)->Keys().Put(Admin(), doc, Sign(doc, root_)));
  }
  std::mutex mu;
  std::vector<std::string> lines;
  // Locked because the eight threads below may log at once.
  auto log = std::make_shared<Logger>(kLevelDebug, false, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto svc = service::Service::New(*db, storage::NewLocal(dir_ / "objects"), log, cfg_);
  ASSERT_TRUE(svc);
  // The stored document has expired, so verifying it would warn.
  ASSERT_TRUE((*svc)->Apps().Save(Admin(), "a", {}));
  ASSERT_TRUE((*svc)->Apps().List(Admin()));
  ASSERT_TRUE((*svc)->Tokens().List(Admin()));
  ASSERT_TRUE((*svc)->Keys().Document());
  EXPECT_TRUE(lines.empty()) << lines[0];

  // Eight threads race the first KeyName. Each gets an empty name, since the document is expired.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_EQ((*svc)->Keys().KeyName(appKey_.Public().IdText()), ""); });
  for (auto& t : threads) t.join();
  (*svc)->Keys().Preload();
  // One warning in total: the load ran once for all threads, and the later Preload did not repeat
  // it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("keys.json not in force"), std::string::npos) << lines[0];
}

// Document needs both the keys.json and keys.json.minisig rows, and either alone gives not found.
// Once both exist, it is served even with the clock past expiry.
TEST_F(KeysTest, KeysDocumentNeedsBothRowsAndIsServedAfterExpiry) {
  EXPECT_EQ(svc_->Keys().Document().error().message(), "not found");
  ASSERT_TRUE(db_->Exec("INSERT INTO settings (key, value) VALUES ('keys.json', 'x')"));
  EXPECT_EQ(svc_->Keys().Document().error().message(), "not found");
  ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
  ASSERT_TRUE(db_->Exec("INSERT INTO settings (key, value) VALUES ('keys.json.minisig', 'x')"));
  EXPECT_EQ(svc_->Keys().Document().error().message(), "not found");
  ASSERT_TRUE(db_->Exec("DELETE FROM settings"));

  std::string doc = Doc();
  ASSERT_TRUE(Put(doc));
  now_ = FromUnix(1800000000);
  auto stored = svc_->Keys().Document();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document, doc);
}

// appKeys refuses when no document is in force, for a slug no key lists, and at expiry.
TEST_F(KeysTest, AppKeysRefusals) {
  auto none = ServiceProbe::appKeys(*svc_, *db_, "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid: no keys.json in force");

  ASSERT_TRUE(Put(Doc()));
  auto keys = ServiceProbe::appKeys(*svc_, *db_, "a");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(IDs(*keys), std::vector<std::string>{appKey_.Public().IdText()});
  auto unlisted = ServiceProbe::appKeys(*svc_, *db_, "c");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "invalid: keys.json lists no key for c");

  // At the expiry instant the reload itself refuses the stored document.
  now_ = FromUnix(1772359200);
  auto expired = ServiceProbe::appKeys(*svc_, *db_, "a");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "invalid: keys.json expired at 2026-03-01T12:00:00+02:00");
  // keysFor neither reloads nor checks expiry.
  EXPECT_EQ(ServiceProbe::keysFor(*svc_, "a").size(), 1u);
}

// Expiry has a quarter second, and the clock is set to exactly that instant, so the expiry instant
// already counts as expired. The cached time is printed in a layout with offset and zone name, not
// as the document's text.
TEST_F(KeysTest, ACachedDocumentPastItsExpiryIsRefused) {
  ASSERT_TRUE(Put(keysJSON("2026-01-01T00:00:00Z", "2026-03-01T12:00:00.25+02:00",
                           {{&appKey_, "release", {"a"}}})));
  // Without stored rows the reload keeps the cache, which then has expired.
  ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
  now_ = FromUnix(1772359200, 250000000);
  auto r = ServiceProbe::appKeys(*svc_, *db_, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: keys.json expired at 2026-03-01 12:00:00.25 +0200 +0200");

  // The same check for a UTC expiry, printed with the zone name UTC.
  ASSERT_TRUE(Put(keysJSON("2026-01-02T00:00:00Z", "2026-04-01T00:00:00Z",
                           {{&appKey_, "release", {"a"}}})));
  ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
  now_ = FromUnix(1775001600);  // 2026-04-01T00:00:00Z
  EXPECT_EQ(ServiceProbe::appKeys(*svc_, *db_, "a").error().message(),
            "invalid: keys.json expired at 2026-04-01 00:00:00 +0000 UTC");
}

// A second service on the same database puts a newer document with a key svc_ has never seen.
TEST_F(KeysTest, AppKeysPicksUpADocumentPutByAnotherProcess) {
  ASSERT_TRUE(Put(Doc()));
  auto other = service::Service::New(db_, storage::NewLocal(dir_ / "objects"), DiscardLogger(), cfg_);
  ASSERT_TRUE(other);
  (*other)->SetClock([this] { return now_; });
  SecretKey successor = signing::GenerateSecretKey(KeyAlgorithm::kEd25519);
  std::string next = keysJSON("2026-02-01T00:00:00Z", "2026-06-01T00:00:00Z",
                              {{&successor, "successor", {"a"}}});
  ASSERT_TRUE((*other)->Keys().Put(Admin(), next, Sign(next, root_)));

  // Until it reloads, this service answers from its old cache.
  EXPECT_EQ(svc_->Keys().KeyName(successor.Public().IdText()), "");
  EXPECT_EQ(IDs(ServiceProbe::keysFor(*svc_, "a")), std::vector<std::string>{appKey_.Public().IdText()});
  // Publishing reloads inside its own transaction.
  Status st = db_->Tx([&](db::Conn& tx) -> Status {
    DOVRANE_ASSIGN(auto keys, ServiceProbe::appKeys(*svc_, tx, "a"));
    EXPECT_EQ(IDs(keys), std::vector<std::string>{successor.Public().IdText()});
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(svc_->Keys().KeyName(successor.Public().IdText()), "successor");
}

// Two entries for the same key, one written with a lower-case id. KeyName matches
// case-sensitively, so each spelling finds its own name. An unknown id, or no document yet, gives
// an empty name.
TEST_F(KeysTest, KeyNameMatchesTheIdTextExactly) {
  EXPECT_EQ(svc_->Keys().KeyName(appKey_.Public().IdText()), "");
  ASSERT_TRUE(Put(keysJSON("2026-01-01T00:00:00Z", "2026-06-01T00:00:00Z",
                           {{&appKey_, "lower", {"a"}, true}, {&appKey_, "upper", {"a"}}})));
  std::string id = appKey_.Public().IdText();
  EXPECT_EQ(svc_->Keys().KeyName(id), "upper");
  EXPECT_EQ(svc_->Keys().KeyName(ToLower(id)), "lower");
  EXPECT_EQ(svc_->Keys().KeyName("0000000000000000"), "");
}

}  // namespace
}  // namespace dovrane::testing
