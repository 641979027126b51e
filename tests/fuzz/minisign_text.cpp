// Fuzzes the minisign text decoders: public keys, signature files (through
// Verify, against a fixed key of each kind) and secret keys. The first byte
// picks the decoder. Any input must give a value or a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signing/minisign.h"
#include "signing/secret_key.h"

using namespace dovrane::signing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto pk = ParsePublicKey(text);
      if (pk && !ParsePublicKey(pk->Text())) __builtin_trap();  // what parses must write back
      break;
    }
    case 1: {
      auto sig = DecodeSignature(text);
      if (sig && !DecodeSignature(sig->Text())) __builtin_trap();
      break;
    }
    case 2: {
      // Keys whose ids match the fuzzer's ids only by chance; decoding and
      // the id walk are what is exercised.
      static const std::vector<PublicKey> keys = {
          PublicKey{KeyAlgorithm::kEd25519, 0x0102030405060708, {}},
          PublicKey{KeyAlgorithm::kSLHDSA, 0x0102030405060708, {}},
      };
      auto got = Verify(keys, "message", text);
      if (got || !got.error().Is(kSignatureNotAccepted)) __builtin_trap();
      break;
    }
    case 3:
      // Decryption is left out: every attempt would cost scrypt's full work.
      if (!IsEncryptedSecretKey(text)) (void)ParseSecretKey(text);
      break;
  }
  return 0;
}
