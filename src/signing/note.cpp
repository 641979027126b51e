/*
 * Builds, parses and checks Ed25519 keys and signed notes in the text forms described in note.h.
 * Keys are split apart by splitKey and bound to their name by keyHash. Both parsers recompute that
 * hash and refuse a key whose hash field disagrees. Sign writes the same hash ahead of each
 * signature, so OpenNote can pick out the lines meant for a verifier before it runs any Ed25519
 * check. Secret keys derived from a seed are wiped with sodium_memzero after use.
 */
#include "signing/note.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "signing/codec.h"
#include "util/encoding.h"
#include "util/quote.h"
#include "util/random.h"
#include "util/strings.h"

namespace dovrane::signing {
namespace {

// Algorithm byte that leads every encoded key, both in the keyHash input and in the Base64 text.
constexpr uint8_t kAlgEd25519 = 1;
constexpr std::string_view kSigPrefix = "\xE2\x80\x94 ";  // U+2014 and a space
constexpr std::string_view kSignerPrefix = "PRIVATE+KEY+";
// Bounds how many signature lines OpenNote reads; the 101st line fails the note.
constexpr int kMaxSignatures = 100;

// Refuses empty names and any name with a space, control byte, DEL or '+'. Bytes from 0x80 up
// pass, so UTF-8 names are accepted without being decoded.
bool validKeyName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f || c == '+') return false;
  return true;
}

// The 33-byte encoded key: 0x01 followed by the 32 key bytes.
std::string keyBytes(const std::array<uint8_t, 32>& key) {
  std::string out(1, static_cast<char>(kAlgEd25519));
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  return out;
}

// The first 4 bytes of SHA-256(name, line feed, 0x01, key), read big-endian. A digest starting 12
// 34 56 78 gives 0x12345678, which hashText prints as "12345678".
uint32_t keyHash(std::string_view name, const std::array<uint8_t, 32>& publicKey) {
  std::string in(name);
  in.push_back('\n');
  in += keyBytes(publicKey);
  auto d = SHA256Bytes(in);
  return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

// Ed25519 through libsodium, as minisign keys are: its secret key is the
// seed followed by the public key.
std::array<uint8_t, 32> publicFromSeed(const std::array<uint8_t, 32>& seed) {
  internal::InitSodium();
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  // Only the public half is returned; the secret key copy is wiped first.
  sodium_memzero(sk.data(), sk.size());
  return pub;
}

// "<name>+<hash>+<base64>" split into its parts, the key checked for the
// algorithm byte and length.
struct KeyParts {
  std::string name;
  uint32_t hash = 0;
  std::array<uint8_t, 32> key{};
};

Result<KeyParts> splitKey(std::string_view text) {
  // A name holds no "+", the Base64 may.
  size_t first = text.find('+');
  // With no first '+', second stays npos, so one test refuses any text with fewer than two. For
  // "alice+0a1b2c3d+AQ+x..." the name is "alice", the hash is "0a1b2c3d", and the rest, '+'
  // included, is Base64.
  size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
  if (second == std::string_view::npos) return Failf("malformed key");
  KeyParts p{std::string(text.substr(0, first))};
  if (!validKeyName(p.name)) return Failf("invalid key name {}", Quote(p.name));
  std::string_view hex = text.substr(first + 1, second - first - 1);
  auto hb = HexDecode(hex);
  // The hash must be exactly 8 hex digits in lower case, as Text writes it. "0A1B2C3D" is refused
  // even though it decodes.
  if (hex.size() != 8 || !hb || ToLower(hex) != hex) return Failf("malformed key hash");
  // Folds the four bytes big-endian, so "0a1b2c3d" gives 0x0a1b2c3d.
  for (unsigned char c : *hb) p.hash = p.hash << 8 | c;
  auto raw = Base64Decode(text.substr(second + 1));
  // 33 bytes: the algorithm byte and a 32-byte key or seed.
  if (!raw || raw->size() != 33) return Failf("malformed key data");
  if (static_cast<uint8_t>((*raw)[0]) != kAlgEd25519) return Failf("unknown key algorithm");
  std::copy(raw->begin() + 1, raw->end(), p.key.begin());
  return p;
}

// A note's text: UTF-8 is not decoded, but control characters other than
// the line feed are refused, as the format asks.
bool validNoteText(std::string_view text) {
  // Requiring a final line feed also refuses an empty text.
  if (text.empty() || text.back() != '\n') return false;
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  return true;
}

// Zero-padded to 8 digits: 0xab becomes "000000ab".
std::string hashText(uint32_t h) { return fmt::format("{:08x}", h); }

}  // namespace

std::array<uint8_t, 32> SHA256Bytes(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string NoteVerifier::Text() const {
  return fmt::format("{}+{}+{}", name, hashText(hash), Base64Encode(keyBytes(key)));
}

std::string NoteSigner::Text() const {
  // Writes the seed, not the public key; ParseNoteSigner rebuilds the public key from it.
  return fmt::format("{}{}+{}+{}", kSignerPrefix, name, hashText(hash), Base64Encode(keyBytes(seed)));
}

Result<std::string> NoteSigner::Sign(std::string_view text) const {
  // Checked first, so Sign only builds notes from text that OpenNote accepts as a text part.
  if (!validNoteText(text)) return Failf("note text must be lines of text ending in a line feed");
  internal::InitSodium();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The full key pair is rebuilt from the seed on each call, and the secret part is wiped after
  // signing.
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  std::string blob;
  // The key hash as 4 big-endian bytes, then the 64-byte signature: the blob that OpenNote splits
  // at byte 4.
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>(hash >> shift));
  blob += sig;
  // The text already ends in a line feed, so the added one makes the blank line OpenNote splits
  // on. For "hi\n" the result is "hi\n\n— name <base64>\n".
  return fmt::format("{}\n{}{} {}\n", text, kSigPrefix, name, Base64Encode(blob));
}

Result<NoteSigner> GenerateNoteKey(std::string_view name) {
  if (!validKeyName(name)) return Failf("invalid key name {}", Quote(name));
  NoteSigner s{std::string(name)};
  RandomBytes(s.seed.data(), s.seed.size());
  // The public key and hash both come from the random seed, so Text, Verifier and Sign agree.
  s.publicKey = publicFromSeed(s.seed);
  s.hash = keyHash(s.name, s.publicKey);
  return s;
}

Result<NoteSigner> ParseNoteSigner(std::string_view text) {
  text = TrimSpace(text);
  auto fail = [](const Error& e) { return Fail(e.Wrap("note signer key")); };
  if (!text.starts_with(kSignerPrefix)) return fail(Error("not a PRIVATE+KEY"));
  auto parts = splitKey(text.substr(kSignerPrefix.size()));
  if (!parts) return fail(parts.error());
  // The parsed 32 bytes are the seed. The derived public key must reproduce the stored hash, which
  // ties both the name and the seed to it.
  NoteSigner s{parts->name, parts->hash, parts->key};
  s.publicKey = publicFromSeed(s.seed);
  if (keyHash(s.name, s.publicKey) != s.hash) return fail(Error("key hash does not match the key"));
  return s;
}

Result<NoteVerifier> ParseNoteVerifier(std::string_view text) {
  text = TrimSpace(text);
  auto parts = splitKey(text);
  if (!parts) return Fail(parts.error().Wrap("note verifier key"));
  NoteVerifier v{parts->name, parts->hash, parts->key};
  // The hash binds the name to the key, so a key line with a changed name or key fails here.
  if (keyHash(v.name, v.key) != v.hash)
    return Fail(Error("key hash does not match the key").Wrap("note verifier key"));
  return v;
}

Result<std::string> OpenNote(std::string_view note, const NoteVerifier& verifier) {
  auto fail = [](std::string_view why) {
    return Fail(Error::Of(kNoteNotVerified, why));
  };
  // The last blank line separates text from signatures. In "a\n\nb\n\n— k ...\n", split lands on
  // the second pair, so the text "a\n\nb\n" keeps its inner blank line.
  size_t split = note.rfind("\n\n");
  if (split == std::string_view::npos || !note.ends_with('\n')) return fail("malformed note");
  // The text keeps its final line feed (split + 1), which is exactly what Sign signed.
  std::string_view text = note.substr(0, split + 1);
  std::string_view sigs = note.substr(split + 2);
  if (!validNoteText(text) || sigs.empty()) return fail("malformed note");
  int count = 0;
  bool known = false;
  while (!sigs.empty()) {
    // Counted before parsing, so the 101st line fails the note even after a matching signature.
    if (++count > kMaxSignatures) return fail("too many signatures");
    size_t nl = sigs.find('\n');
    std::string_view line = sigs.substr(0, nl);
    // The note ends in a line feed, so sigs does too. nl is therefore always found, and the line
    // is dropped along with its line feed.
    sigs.remove_prefix(nl + 1);
    if (!line.starts_with(kSigPrefix)) return fail("malformed note");
    line.remove_prefix(kSigPrefix.size());
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !validKeyName(line.substr(0, sp))) return fail("malformed note");
    std::string_view name = line.substr(0, sp);
    auto blob = Base64Decode(line.substr(sp + 1));
    // At least the 4-byte key hash and one more byte; the signature length is left to the Ed25519
    // check.
    if (!blob || blob->size() < 5) return fail("malformed note");
    uint32_t h = 0;
    for (int i = 0; i < 4; ++i) h = h << 8 | static_cast<uint8_t>((*blob)[i]);
    // Lines by other keys are checked for form but never verified. A line is used only when both
    // its name and its hash match.
    if (name != verifier.name || h != verifier.hash) continue;
    known = true;
    // Every matching line must verify: one bad signature by this key fails the note, even if
    // another one verifies.
    if (!internal::Ed25519Verify(verifier.key, text, std::string_view(*blob).substr(4)))
      return fail(fmt::format("invalid signature for key {}", verifier.name));
  }
  // With no matching line, the message names the verifier's full key text.
  if (!known) return fail(fmt::format("no signature by key {}", verifier.Text()));
  return std::string(text);
}

}  // namespace dovrane::signing
