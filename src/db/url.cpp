/*
 * Recognises PostgreSQL connection strings and masks their passwords before they are shown.
 * RedactURL sends the URI forms to redactURI and any other text to redactPairs. Each returns a
 * copy in which only the password text is replaced by kHidden.
 */
#include <string>
#include <string_view>

#include "db/db.h"

namespace dovrane::db {

bool IsPostgresURL(std::string_view text) {
  // Example: "host=db user=me" counts, since it has '=', no '/' and names host=; "data/a=b.db"
  // does not, because of its '/'.
  return text.starts_with("postgres://") || text.starts_with("postgresql://") ||
         // libpq's key=value form always names at least one key.
         (text.find('=') != std::string_view::npos && text.find('/') == std::string_view::npos &&
          (text.find("host=") != std::string_view::npos ||
           text.find("dbname=") != std::string_view::npos ||
           text.find("user=") != std::string_view::npos ||
           text.find("service=") != std::string_view::npos));
}

namespace {
constexpr std::string_view kHidden = "xxxxx";

// key=value form: the value of every password key (quoted or not).
std::string redactPairs(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::string_view key = s.substr(i, eq - i);
    // The key slice still holds the blanks left after the previous value. Only the text after the
    // last blank is compared, so " password" matches.
    size_t keyStart = key.find_last_of(" \t");
    std::string_view bare = keyStart == std::string_view::npos ? key : key.substr(keyStart + 1);
    out.append(s.substr(i, eq + 1 - i));
    // The value runs to the next unquoted blank; a quoted one may hold blanks.
    size_t j = eq + 1;
    if (j < s.size() && s[j] == '\'') {
      ++j;
      while (j < s.size() && s[j] != '\'') j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
      if (j < s.size()) ++j;
    } else {
      while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    }
    // The slice includes the quotes, so they are masked too. Example: "user=a password='p w'
    // host=h" becomes "user=a password=xxxxx host=h".
    out.append(bare == "password" ? std::string(kHidden) : std::string(s.substr(eq + 1, j - eq - 1)));
    i = j;
  }
  return out;
}

// URI form: the password of the user info, and a password= query member.
std::string redactURI(std::string_view s) {
  std::string out(s);
  size_t scheme = out.find("://");
  // This is reached only for text that starts with a scheme and "://", so scheme is never npos
  // here.
  size_t authStart = scheme + 3;
  size_t authEnd = out.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = out.size();
  size_t at = out.rfind('@', authEnd);
  if (at != std::string::npos && at >= authStart) {
    size_t colon = out.find(':', authStart);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kHidden);
  }
  size_t q = out.find('?');
  while (q != std::string::npos) {
    size_t start = q + 1;
    size_t end = out.find('&', start);
    if (end == std::string::npos) end = out.size();
    // Only a member named exactly "password" is masked. The first member follows '?' and each
    // later one follows '&'.
    if (out.compare(start, 9, "password=") == 0) {
      out.replace(start + 9, end - start - 9, kHidden);
      // The replacement has changed the string's length, so end is recomputed from the mask before
      // the next '&' is looked for.
      end = start + 9 + kHidden.size();
    }
    q = end < out.size() ? end : std::string::npos;
  }
  return out;
}
}  // namespace

std::string RedactURL(std::string_view url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return redactURI(url);
  return redactPairs(url);
}

}  // namespace dovrane::db
