// SLH-DSA-SHA2-128s against key-generation vectors and signatures made by
// independent implementations: the project's fixtures (by @noble/post-quantum)
// and, when present, the shared ones (NIST's ACVP key generation and another
// implementation's signatures).
#include <nlohmann/json.hpp>

#include <cstring>

#include "signing/slhdsa/sha256_compress.h"
#include "signing/slhdsa/slhdsa.h"
#include "support/testing.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::signing::slhdsa {
namespace {

using dovrane::testing::DataSet;
using dovrane::testing::ReadFile;

std::string unhex(const std::string& h) {
  // Lowercases before decoding, so upper-case hex in the vector files is accepted. On failure it
  // records a test failure and returns an empty string.
  auto r = HexDecode(ToLower(h));
  EXPECT_TRUE(r.has_value()) << h.substr(0, 40);
  return r ? *r : std::string();
}

template <size_t N>
std::array<uint8_t, N> arr(const std::string& bytes) {
  // Zero-filled first, so a short input leaves a zero tail; a size mismatch is reported without
  // stopping the test.
  std::array<uint8_t, N> a{};
  EXPECT_EQ(bytes.size(), N);
  std::memcpy(a.data(), bytes.data(), std::min(N, bytes.size()));
  return a;
}

// Views any byte container as a std::string so it can be hex-encoded or compared.
std::string str(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

// Runs each set's cases with the SHA extensions and with the portable
// compression.
class SlhDsaVectors : public ::testing::TestWithParam<std::tuple<DataSet, bool>> {
 protected:
  // The tuple's bool selects the portable compression for the whole test.
  void SetUp() override { ForcePortableSha256(std::get<1>(GetParam())); }
  // Restored so that later tests run with the native path.
  void TearDown() override { ForcePortableSha256(false); }
  DataSet Set() const { return std::get<0>(GetParam()); }
  bool Shared() const { return Set() == DataSet::kShared; }
};

// The shared file holds the ACVP key-generation cases, the fixtures their own. Both compare
// upper-case hex.
TEST_P(SlhDsaVectors, KeyGen) {
  DOVRANE_REQUIRE_DATA(path, Set(),
                       Shared() ? "slh-dsa/acvp-keygen-sha2-128s.json" : "slh-dsa/keygen-sha2-128s.json");
  auto doc = nlohmann::json::parse(ReadFile(path));
  ASSERT_FALSE(doc["cases"].empty());
  for (auto& c : doc["cases"]) {
    // The arguments go in the order skSeed, skPrf, pkSeed, the same order used to split the
    // 48-byte seed below.
    SecretKey sk = KeyGen(arr<16>(unhex(c["skSeed"])), arr<16>(unhex(c["skPrf"])), arr<16>(unhex(c["pkSeed"])));
    EXPECT_EQ(HexEncodeUpper(str(sk)), c["sk"].get<std::string>());
    EXPECT_EQ(HexEncodeUpper(str(PublicKeyOf(sk))), c["pk"].get<std::string>());
  }
}

TEST_P(SlhDsaVectors, IndependentSignatures) {
  DOVRANE_REQUIRE_DATA(path, Set(),
                       Shared() ? "slh-dsa/slh-dsa-sha2-128s.json" : "slh-dsa/sha2-128s-signatures.json");
  auto doc = nlohmann::json::parse(ReadFile(path));
  int valid = 0, invalid = 0;
  for (auto& c : doc["cases"]) {
    PublicKey pk = arr<32>(unhex(c["pk"]));
    std::string msg = unhex(c["message"]), ctx = unhex(c["context"]), sig = unhex(c["signature"]);
    // Invalid cases have no key material, so only verification is checked, with the file's "why"
    // as the failure note.
    if (!c["valid"].get<bool>()) {
      ++invalid;
      EXPECT_FALSE(Verify(pk, msg, ctx, sig)) << c["why"].get<std::string>();
      continue;
    }
    ++valid;
    std::string seed = unhex(c["seed"]);
    ASSERT_EQ(seed.size(), 48u);
    // The 48-byte seed splits into three 16-byte parts: bytes 0-15, 16-31 and 32-47.
    SecretKey sk = KeyGen(arr<16>(seed.substr(0, 16)), arr<16>(seed.substr(16, 16)), arr<16>(seed.substr(32)));
    EXPECT_EQ(HexEncode(str(sk)), c["sk"].get<std::string>());
    EXPECT_EQ(PublicKeyOf(sk), pk);
    // Given the case's addrnd, signing is deterministic, so the signature must match byte for
    // byte. Here the hex is lower-case, unlike the KeyGen files.
    EXPECT_EQ(HexEncode(SignWith(sk, msg, ctx, arr<16>(unhex(c["addrnd"])))), c["signature"].get<std::string>())
        << "message of " << msg.size() << " bytes, context of " << ctx.size();
    EXPECT_TRUE(Verify(pk, msg, ctx, sig));
  }
  // Each file must hold both kinds of case, so a file missing either fails rather than passing
  // vacuously.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Four instances: each data set with the native path and with the portable one. Names are formed
// like the data set's name plus "Native" or "Portable".
INSTANTIATE_TEST_SUITE_P(Sets, SlhDsaVectors,
                         ::testing::Combine(::testing::Values(DataSet::kFixtures, DataSet::kShared),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return dovrane::testing::DataSetName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Portable" : "Native");
                         });

TEST(SlhDsa, HedgedSignaturesDifferAndVerify) {
  SecretKey sk = GenerateKey();
  PublicKey pk = PublicKeyOf(sk);
  std::string a = Sign(sk, "message", "minisign"), b = Sign(sk, "message", "minisign");
  ASSERT_EQ(a.size(), kSignatureBytes);
  // Two signatures of the same message and context differ, yet both verify.
  EXPECT_NE(a, b);
  EXPECT_TRUE(Verify(pk, "message", "minisign", a));
  EXPECT_TRUE(Verify(pk, "message", "minisign", b));
  struct Case {
    const char* what;
    std::string msg, ctx, sig;
  } cases[] = {
      {"other message", "messagE", "minisign", a},
      {"other context", "message", "minisigN", a},
      {"no context", "message", "", a},
      {"short signature", "message", "minisign", a.substr(1)},
      {"long signature", "message", "minisign", a + "x"},
      {"last byte flipped", "message", "minisign", a.substr(0, a.size() - 1) + char(a.back() ^ 1)},
  };
  // A changed message or context, a missing context, a length off by one byte, or one flipped bit
  // all fail.
  for (auto& c : cases) EXPECT_FALSE(Verify(pk, c.msg, c.ctx, c.sig)) << c.what;
}

TEST(SlhDsa, ContextLongerThan255IsRefused) {
  // Fixed seeds are enough here; only the context length matters.
  SecretKey sk = KeyGen({}, {}, {});
  std::string ctx(256, 'c');
  // A 256-byte context makes Sign return an empty string. 255 bytes is the largest that signs and
  // verifies.
  EXPECT_EQ(Sign(sk, "m", ctx), "");
  std::string sig = Sign(sk, "m", ctx.substr(0, 255));
  EXPECT_TRUE(Verify(PublicKeyOf(sk), "m", ctx.substr(0, 255), sig));
  EXPECT_FALSE(Verify(PublicKeyOf(sk), "m", ctx, sig));
}

TEST(Sha256Compress, HasherMatchesKnownDigests) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // Each digest is checked on both compression paths.
  for (bool portable : {false, true}) {
    ForcePortableSha256(portable);
    for (auto& c : cases) {
      Sha256 h;
      // Fed in uneven pieces to cross block boundaries.
      for (size_t i = 0; i < c.in.size(); i += 7)
        h.Update(reinterpret_cast<const uint8_t*>(c.in.data()) + i, std::min<size_t>(7, c.in.size() - i));
      std::array<uint8_t, 32> out;
      h.Final(out.data());
      EXPECT_EQ(HexEncode(str(out)), c.hex) << c.in.size() << " bytes, portable " << portable;
    }
  }
  // Reset so later tests use the native path.
  ForcePortableSha256(false);
}

}  // namespace
}  // namespace dovrane::signing::slhdsa
