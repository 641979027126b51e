/*
 * Builds the parts of an AWS Signature Version 4 signature from a SignInput: the canonical
 * request, the string to sign and the Authorization value. Authorization derives a signing key by
 * chained HMAC-SHA256 over the date, region, service and "aws4_request", then signs StringToSign,
 * which embeds the hex SHA-256 of CanonicalRequest. The canonical header lines and the
 * SignedHeaders list both come from sortedHeaders, so they agree on names and order.
 */
#include "storage/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "util/encoding.h"
#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // Raw digest bytes, len of them (32 for SHA-256), not hex; Authorization feeds each result back
  // in as the next key.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are signed trimmed, with runs of spaces folded to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : TrimSpace(v)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    // A pending blank is written only before a following character, so runs collapse to one space
    // and none trails: "a \t  b" gives "a b".
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

Headers sortedHeaders(const Headers& h) {
  Headers s;
  for (auto& [k, v] : h) s.emplace_back(ToLower(k), canonicalValue(v));
  // Orders by lower-cased name, then by value for repeated names.
  std::sort(s.begin(), s.end());
  return s;
}

std::string scope(const SignInput& in) {
  // The first eight characters of AmzDate are the date alone, giving e.g.
  // "20130524/us-east-1/s3/aws4_request".
  return AmzDate(in.when).substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

std::string signedHeaderList(const Headers& sorted) {
  std::string out;
  for (auto& [k, v] : sorted) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

std::string AmzDate(Time t) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte is escaped on its own in upper-case hex, so "a b/c" without keepSlash gives
      // "a%20b%2Fc" and a two-byte UTF-8 character gives two escapes.
      HexEncodeUpperTo(out, s.substr(i, 1));
    }
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in) {
  Headers h = sortedHeaders(in.headers);
  std::string out = in.method + "\n" + in.canonicalUri + "\n" + in.canonicalQuery + "\n";
  for (auto& [k, v] : h) out += k + ":" + v + "\n";
  // The leading newline leaves an empty line after the header lines, each of which already ends in
  // one; the payload hash closes the request with no newline.
  out += "\n" + signedHeaderList(h) + "\n" + in.payloadHash;
  return out;
}

std::string StringToSign(const SignInput& in) {
  return "AWS4-HMAC-SHA256\n" + AmzDate(in.when) + "\n" + scope(in) + "\n" +
         Sha256Hex(CanonicalRequest(in));
}

std::string Authorization(const SignInput& in, const Credentials& creds) {
  std::string key = hmac("AWS4" + creds.secretKey, AmzDate(in.when).substr(0, 8));
  key = hmac(key, in.region);
  key = hmac(key, in.service);
  key = hmac(key, "aws4_request");
  std::string sig = HexEncode(hmac(key, StringToSign(in)));
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKey + "/" + scope(in) +
         ", SignedHeaders=" + signedHeaderList(sortedHeaders(in.headers)) + ", Signature=" + sig;
}

}  // namespace dovrane::storage::s3
