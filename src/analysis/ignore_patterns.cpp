// Ignore-file lines and exclude entries compiled into GitignorePattern values.
#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "analysis/file_filter.h"
#include "analysis/utf8_text.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace kestrum::analysis {
namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;

// strchr also finds the string's terminating NUL, so the explicit '\0' test keeps a NUL byte from
// counting as a metacharacter.
bool isRegexMeta(char c) { return std::strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0'; }

void appendLiteral(std::string& out, char c) {
  if (isRegexMeta(c)) {
    out.push_back('\\');
  }
  out.push_back(c);
}

// Null when the expression does not compile. Both the expression and every tested path go
// through toValidUtf8, so bytes that are not UTF-8 match themselves and "." alike.
std::shared_ptr<const re2::RE2> compile(const std::string& expr) {
  re2::RE2::Options options;
  // A line whose expression fails to compile is dropped without a log entry; the caller sees only
  // a null result.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(toValidUtf8(expr), options);
  if (!re->ok()) {
    return nullptr;
  }
  return re;
}

} // namespace

bool GitignorePattern::matches(std::string_view cleanedPath) const {
  if (!regex) {
    return false;
  }
  // The path is converted with toValidUtf8View, just as compile converts the expression, so both
  // sides see the same replacement for invalid bytes.
  return re2::RE2::FullMatch(toValidUtf8View(cleanedPath).text(), *regex);
}

std::string patternToRegex(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  size_t i = 0;
  while (i < p.size()) {
    const bool twoStars = i + 1 < p.size() && p[i] == '*' && p[i + 1] == '*';
    if (twoStars) {
      const bool slashBefore = i > 0 && p[i - 1] == '/';
      const bool slashAfter = i + 2 < p.size() && p[i + 2] == '/';
      if (slashBefore && slashAfter) {
        // Replaces the "/" already written for the byte before the stars, so "a/**/b" also
        // matches "a/b". Only a literally written "/" is taken back.
        if (!out.empty() && out.back() == '/') {
          out.pop_back();
        }
        out += "(?:/.*)?/";
        i += 3;
      } else if (slashAfter) {
        out += "(?:.*/)?";
        i += 3;
      } else {
        out += ".*";
        i += 2;
      }
      continue;
    }
    const char c = p[i];
    // A backslash as the last byte has nothing to escape, so it falls through to the final branch
    // and is written as a literal "\\".
    if (c == '\\' && i + 1 < p.size()) {
      // An escaped byte stands for itself ("\#", "\!", "\*", "\ ").
      appendLiteral(out, p[i + 1]);
      i += 2;
    } else if (c == '*') {
      out += "[^/]*";
      ++i;
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      // The set between the brackets is copied unchanged, so ranges such as "a-z" keep their
      // meaning. An unclosed "[" is written as a literal bracket.
      size_t close = p.find(']', i + 1);
      if (close == std::string_view::npos) {
        out += "\\[";
        ++i;
      } else {
        // "[!...]" is the negated class of fnmatch, which regular expressions write "[^...]".
        std::string_view set = p.substr(i + 1, close - i - 1);
        out += '[';
        if (!set.empty() && set.front() == '!') {
          out += '^';
          set.remove_prefix(1);
        }
        out.append(set);
        out += ']';
        i = close + 1;
      }
    } else {
      appendLiteral(out, c);
      ++i;
    }
  }
  return out;
}

std::optional<GitignorePattern> parseGitignoreLine(std::string_view line) {
  line = base::trimSpace(line);
  // Spaces are trimmed at both ends before this test, so an indented "#" line is also a comment.
  // "\#" survives here and becomes a literal "#" in patternToRegex.
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  GitignorePattern pattern;
  if (line.front() == '!') {
    pattern.negate = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.front() == '/') {
    pattern.anchored = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dirOnly = true;
    line.remove_suffix(1);
  }
  // A slash before the last byte anchors the line: "doc/frotz" matches only at the base, while
  // "frotz" matches at any depth.
  if (line.find('/') != std::string_view::npos) {
    pattern.anchored = true;
  }
  // What lies below a matching directory is the filter's to exclude (git never looks inside
  // an ignored directory), so the expression matches the directory's own path only.
  std::string body = patternToRegex(line);
  std::string expr = pattern.anchored ? "^" + body + "$" : "^(?:.*/)?" + body + "$";
  pattern.regex = compile(expr);
  if (!pattern.regex) {
    return std::nullopt;
  }
  return pattern;
}

std::vector<GitignorePattern> ParseExcludePatterns(const std::vector<std::string>& entries) {
  std::vector<GitignorePattern> patterns;
  for (const std::string& entry : entries) {
    std::string_view trimmed = base::trimSpace(entry);
    if (trimmed.empty()) {
      continue;
    }
    // For example, "build" becomes "^build(?:/.*)?$", which matches "build" and "build/x" but not
    // "builder". Every byte is escaped, so wildcards are taken literally.
    std::string expr = "^";
    for (char c : trimmed) {
      appendLiteral(expr, c);
    }
    expr += "(?:/.*)?$";
    GitignorePattern pattern;
    pattern.anchored = true;
    pattern.needsSlash = true;
    pattern.regex = compile(expr);
    if (pattern.regex) {
      patterns.push_back(std::move(pattern));
    }
  }
  return patterns;
}

GitignoreLoad LoadGitignore(const std::string& path, const std::string& base) {
  GitignoreLoad result;
  // The file is closed on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    result.status = Error("open " + path + ": " + base::errnoText(errno));
    return result;
  }
  std::string line;
  char buf[8192];
  bool tooLong = false;
  auto finishLine = [&]() {
    // The "\r" is removed so that CRLF files yield the same patterns as LF files.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (auto pattern = parseGitignoreLine(line)) {
      pattern->base = base;
      result.patterns.push_back(std::move(*pattern));
    }
    line.clear();
  };
  size_t n = 0;
  while (!tooLong && (n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
    for (size_t k = 0; k < n; ++k) {
      if (buf[k] == '\n') {
        finishLine();
      } else if (line.size() + 1 >= kMaxLineBytes) {
        tooLong = true;
        break;
      } else {
        line.push_back(buf[k]);
      }
    }
  }
  // After an overlong line or a read error, the unfinished line is discarded. Only at a clean end
  // of file is a last line without a newline still parsed.
  if (tooLong) {
    result.status = Error::wrap("scan " + path, Error("bufio.Scanner: token too long"));
  } else if (std::ferror(file.get())) {
    result.status =
        Error::wrap("scan " + path, Error("read " + path + ": " + base::errnoText(errno)));
  } else if (!line.empty()) {
    finishLine();
  }
  return result;
}

} // namespace kestrum::analysis
