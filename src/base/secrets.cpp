#include "base/secrets.h"

#include <mutex>
#include <string_view>
#include <vector>

namespace kestrum::base {
namespace {

struct Secrets {
  std::mutex mu;
  std::vector<std::string> texts;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

void replaceAll(std::string& text, const std::string& what) {
  const std::string_view mask = kRedacted;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + mask.size())) {
    text.replace(at, what.size(), mask);
  }
}

// The authority of a URL ends at the first of these.
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

} // namespace

void registerSecret(const std::string& secret) {
  if (secret.size() < 4) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  for (const std::string& t : s.texts) {
    if (t == secret) return;
  }
  s.texts.push_back(secret);
}

std::string maskUrlUserInfo(std::string text) {
  for (size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end]))
      ++end;
    const size_t at = text.rfind('@', end == start ? start : end - 1);
    if (at == std::string::npos || at < start || at >= end) continue;
    text.replace(start, at - start, kRedacted);
  }
  return text;
}

std::string maskSecrets(std::string text) {
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mu);
    for (const std::string& t : s.texts)
      replaceAll(text, t);
  }
  return maskUrlUserInfo(std::move(text));
}

bool keyFitsHeader(const std::string& key) {
  return key.find_first_of("\r\n") == std::string::npos;
}

} // namespace kestrum::base
