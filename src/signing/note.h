// Signed notes and their Ed25519 keys, in the text forms of the Go
// project's golang.org/x/mod/sumdb/note, so that any reader of that format
// can check what the transparency log signs:
//   signer key    "PRIVATE+KEY+<name>+<hash>+<base64(0x01 || seed)>"
//   verifier key  "<name>+<hash>+<base64(0x01 || public key)>"
//   note          "<text>\n" "\n" then one line per signature,
//                 "— <name> <base64(hash (4 bytes, big-endian) || signature)>\n"
// where <hash> is 8 lower-case hex digits: the first 4 bytes of
// SHA-256(name "\n" 0x01 public key), big-endian, and the signature is
// Ed25519 over the text. Ed25519 and SHA-256 are OpenSSL's.
//
// Thread-safe: keys are immutable once parsed; every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrane::signing {

// Every failed note check wraps this kind.
inline const Sentinel kNoteNotVerified{"note not verified"};

struct NoteVerifier {
  std::string name;
  uint32_t hash = 0;
  std::array<uint8_t, 32> key{};

  // "<name>+<hash>+<base64>".
  std::string Text() const;
};

struct NoteSigner {
  std::string name;
  uint32_t hash = 0;
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> publicKey{};

  // "PRIVATE+KEY+<name>+<hash>+<base64>".
  std::string Text() const;
  NoteVerifier Verifier() const { return {name, hash, publicKey}; }
  // The note of text (which must end in a line feed) with this signature.
  Result<std::string> Sign(std::string_view text) const;
};

// A new key pair; name must be a valid key name (non-empty, no "+", no
// white space or control characters).
Result<NoteSigner> GenerateNoteKey(std::string_view name);

// Errors: "note signer key: <reason>" and "note verifier key: <reason>".
Result<NoteSigner> ParseNoteSigner(std::string_view text);
Result<NoteVerifier> ParseNoteVerifier(std::string_view text);

// The note's text when a signature of the verifier's key (name and hash)
// verifies it; signatures by other keys are ignored. Errors wrap
// kNoteNotVerified: "note not verified: <reason>".
Result<std::string> OpenNote(std::string_view note, const NoteVerifier& verifier);

// SHA-256 of bytes (32 bytes).
std::array<uint8_t, 32> SHA256Bytes(std::string_view bytes);

}  // namespace dovrane::signing
