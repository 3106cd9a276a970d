#include "base/secrets.h"

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrum::base {
namespace {

constexpr size_t kNone = std::string_view::npos;

struct Secrets {
  std::mutex mu;
  std::vector<std::string> texts;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

std::vector<std::string> registered() {
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  return s.texts;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte spelled by the two hex digits at text[at], or -1.
int hexByte(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  const int hi = hexValue(text[at]);
  const int lo = hexValue(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The code unit of the "uXXXX" at text[at] (a JSON escape without its backslash), or -1.
long unicodeEscape(std::string_view text, size_t at) {
  if (at + 5 > text.size() || text[at] != 'u') return -1;
  long v = 0;
  for (size_t i = 1; i <= 4; ++i) {
    const int h = hexValue(text[at + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

size_t afterBackslashes(std::string_view text, size_t at) {
  while (at < text.size() && text[at] == '\\')
    ++at;
  return at;
}

struct CodePoint {
  uint32_t value;
  size_t length;
};

// The UTF-8 character at s[at]; a byte that starts no valid sequence stands for itself.
CodePoint decodeUtf8(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const size_t length = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
  if (length <= 1 || at + length > s.size()) return {b, 1};
  uint32_t v = b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    v = (v << 6) | (c & 0x3F);
  }
  return {v, length};
}

// A "\uXXXX" escape of `cp` (a surrogate pair above the BMP) whose first backslash run has
// ended at text[at]; returns where the text continues, or kNone.
size_t matchUnicodeEscape(std::string_view text, size_t at, uint32_t cp) {
  if (cp <= 0xFFFF) return unicodeEscape(text, at) == static_cast<long>(cp) ? at + 5 : kNone;
  const uint32_t v = cp - 0x10000;
  if (unicodeEscape(text, at) != static_cast<long>(0xD800 + (v >> 10))) return kNone;
  const size_t low = afterBackslashes(text, at + 5);
  if (low == at + 5) return kNone;
  return unicodeEscape(text, low) == static_cast<long>(0xDC00 + (v & 0x3FF)) ? low + 5 : kNone;
}

// One character of a secret (`cp`, spelled `bytes`) at text[at] in any of its forms; returns
// where the text continues, or kNone. A backslash run is taken whole: JSON quoted inside JSON
// doubles it at each level.
size_t matchChar(std::string_view text, size_t at, std::string_view bytes, uint32_t cp) {
  if (at >= text.size()) return kNone;
  if (cp == '\\' && text[at] == '\\') return afterBackslashes(text, at);
  size_t p = at;
  for (const char b : bytes) {
    if (p < text.size() && text[p] == '%' &&
        hexByte(text, p + 1) == static_cast<unsigned char>(b)) {
      p += 3;
    } else if (p < text.size() && text[p] == b) {
      ++p;
    } else {
      p = kNone;
      break;
    }
  }
  if (p != kNone || text[at] != '\\') return p;
  const size_t escaped = afterBackslashes(text, at);
  if (escaped < text.size() && (cp == '/' || cp == '"') && text[escaped] == static_cast<char>(cp))
    return escaped + 1;
  return matchUnicodeEscape(text, escaped, cp);
}

// The end of `secret` spelled in any of its forms from text[at] on, or kNone.
size_t matchSecretAt(std::string_view text, size_t at, std::string_view secret) {
  for (size_t s = 0; s < secret.size() && at != kNone;) {
    const CodePoint c = decodeUtf8(secret, s);
    at = matchChar(text, at, secret.substr(s, c.length), c.value);
    s += c.length;
  }
  return at;
}

// The authority of a URL ends at the first of these.
bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

bool endsQueryValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' ||
         c == '\t' || c == '\r' || c == '\n' || c == ',';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool namesCredential(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "sig") return true;
  for (const char* mark :
       {"key", "token", "secret", "passw", "pwd", "auth", "credential", "signature"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The [begin, end) of the value of every credential-like query parameter in `text`, in order.
std::vector<std::pair<size_t, size_t>> queryCredentials(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t at = text.find_first_of("?&"); at != kNone; at = text.find_first_of("?&", at + 1)) {
    size_t nameEnd = at + 1;
    while (nameEnd < text.size() && isNameChar(text[nameEnd]))
      ++nameEnd;
    if (nameEnd == at + 1 || nameEnd >= text.size() || text[nameEnd] != '=') continue;
    if (!namesCredential(text.substr(at + 1, nameEnd - at - 1))) continue;
    size_t end = nameEnd + 1;
    while (end < text.size() && !endsQueryValue(text[end]))
      ++end;
    if (end > nameEnd + 1) spans.emplace_back(nameEnd + 1, end);
    at = end - 1;
  }
  return spans;
}

// The [begin, end) of the user-info of every "scheme://user-info@host" in `text`, in order.
std::vector<std::pair<size_t, size_t>> userInfos(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t scheme = text.find("://"); scheme != kNone; scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end]))
      ++end;
    const size_t at = text.rfind('@', end == start ? start : end - 1);
    if (at == kNone || at < start || at >= end) continue;
    spans.emplace_back(start, at);
  }
  return spans;
}

std::string replaceSpans(std::string_view text,
                         const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string out;
  size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(copied, begin - copied));
    out += kRedacted;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int b = text[i] == '%' ? hexByte(text, i + 1) : -1;
    if (b < 0) {
      out += text[i];
    } else {
      out += static_cast<char>(b);
      i += 2;
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

void registerWithDecoded(std::string_view text) {
  registerSecret(std::string(text));
  registerSecret(percentDecoded(text));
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

void registerUrlSecrets(std::string_view urls) {
  for (const auto& [begin, end] : userInfos(urls)) {
    const std::string_view info = urls.substr(begin, end - begin);
    registerWithDecoded(info);
    // The HTTP client sends the user-info as a Basic Authorization header, which a server may
    // echo like any other.
    registerSecret(base64(percentDecoded(info)));
    if (const size_t colon = info.find(':'); colon != kNone)
      registerWithDecoded(info.substr(colon + 1));
  }
  for (const auto& [begin, end] : queryCredentials(urls))
    registerWithDecoded(urls.substr(begin, end - begin));
}

std::string maskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string starts{secret[0], '\\', '%'};
  std::vector<std::pair<size_t, size_t>> spans;
  size_t at = text.find_first_of(starts);
  while (at != kNone) {
    const size_t end = matchSecretAt(text, at, secret);
    if (end != kNone) {
      spans.emplace_back(at, end);
      at = text.find_first_of(starts, end);
    } else {
      // A match tried inside a backslash run would take the rest of the same run and fail
      // alike; skipping it keeps a text of backslashes linear.
      at = text.find_first_of(starts, text[at] == '\\' ? afterBackslashes(text, at) : at + 1);
    }
  }
  if (spans.empty()) return text;
  return replaceSpans(text, spans);
}

std::string maskRegisteredSecrets(std::string text) {
  for (const std::string& secret : registered())
    text = maskSecret(std::move(text), secret);
  return text;
}

std::string maskUrlUserInfo(std::string text) {
  const auto spans = userInfos(text);
  if (spans.empty()) return text;
  return replaceSpans(text, spans);
}

std::string maskUrlQueryCredentials(std::string text) {
  const auto spans = queryCredentials(text);
  if (spans.empty()) return text;
  return replaceSpans(text, spans);
}

std::string maskSecrets(std::string text) {
  return maskUrlQueryCredentials(maskUrlUserInfo(maskRegisteredSecrets(std::move(text))));
}

bool keyFitsHeader(const std::string& key) {
  return key.find_first_of("\r\n") == std::string::npos;
}

} // namespace kestrum::base
