#include "dm/core/redaction.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace dm {
namespace {

struct Secrets {
  std::mutex mutex;
  std::vector<std::string> texts;  // longest first, so a secret that holds another is hidden whole
};

Secrets& secrets() {
  static Secrets instance;
  return instance;
}

bool isBase64Url(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// RFC 6750 token68 characters.
bool isTokenChar(char c) {
  return isBase64Url(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

std::size_t spanOf(std::string_view text, std::size_t at, bool (*accept)(char)) {
  std::size_t end = at;
  while (end < text.size() && accept(text[end])) ++end;
  return end - at;
}

// Length of a JSON Web Token at `at` ("eyJ" header, payload and signature in base64url), or 0.
std::size_t jwtAt(std::string_view text, std::size_t at) {
  if (text.compare(at, 3, "eyJ") != 0) return 0;
  if (at > 0 && isBase64Url(text[at - 1])) return 0;
  std::size_t end = at;
  for (int part = 0; part < 3; ++part) {
    const std::size_t length = spanOf(text, end, isBase64Url);
    if (part < 2 && (length < 4 || end + length >= text.size() || text[end + length] != '.')) return 0;
    end += length + (part < 2 ? 1 : 0);
  }
  return end - at;
}

// Hides what follows each of the `prefix` words (case-insensitive) when `accept` takes at least `least`
// characters of it.
std::string hideAfter(std::string_view text, std::string_view prefix, bool (*accept)(char), bool skipBlanks,
                      std::size_t least) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!startsWithNoCase(text, at, prefix)) continue;
    std::size_t start = at + prefix.size();
    if (skipBlanks) {
      const std::size_t blanks = text.find_first_not_of(" \t", start);
      if (blanks == start || blanks == std::string_view::npos) continue;
      start = blanks;
    }
    const std::size_t length = spanOf(text, start, accept);
    if (length < least) continue;
    out.append(text.substr(copied, start - copied));
    out.append(REDACTED);
    copied = start + length;
    at = copied - 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string hideJwts(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    if (at < copied) continue;
    const std::size_t length = jwtAt(text, at);
    if (length == 0) continue;
    out.append(text.substr(copied, at - copied));
    out.append(REDACTED);
    copied = at + length;
  }
  out.append(text.substr(copied));
  return out;
}

bool isFormValueChar(char c) {
  return c != '&' && c != '"' && c != '\'' && !std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

void registerSecret(std::string_view secret) {
  if (secret.empty()) return;
  Secrets& s = secrets();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (std::find(s.texts.begin(), s.texts.end(), secret) != s.texts.end()) return;
  s.texts.emplace_back(secret);
  std::stable_sort(s.texts.begin(), s.texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string redact(std::string_view text) {
  std::string out(text);
  {
    Secrets& s = secrets();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& secret : s.texts) {
      for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + REDACTED.size())) {
        out.replace(at, secret.size(), REDACTED);
      }
    }
  }
  // A token is long; a short word after "bearer" is prose ("a bearer token is never sent ...").
  out = hideAfter(out, "bearer", isTokenChar, true, 8);
  out = hideAfter(out, "client_secret=", isFormValueChar, false, 1);
  return hideJwts(out);
}

}  // namespace dm
