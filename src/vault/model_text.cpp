#include "vault/model_text.h"

#include <algorithm>
#include <optional>

#include "vault/vault_paths.h"

namespace kestrum::vault {
namespace {

// Headings of the text are pushed this many levels down: the page's sections are level 2.
constexpr size_t kDemotion = 2;
constexpr size_t kDeepestHeading = 6;

struct Fence {
  char mark = '`';
  size_t length = 0;
};

size_t indentOf(std::string_view line) {
  const size_t at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? line.size() : at;
}

bool blank(std::string_view line) { return indentOf(line) == line.size(); }

// The fence a line (without its indentation) opens or closes: three or more "`" or "~"; a
// backquote fence's info text holds no backquote (else the line is inline code).
std::optional<Fence> fenceOf(std::string_view rest) {
  if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
  const char mark = rest[0];
  const size_t length = std::min(rest.find_first_not_of(mark), rest.size());
  if (length < 3) return std::nullopt;
  if (mark == '`' && rest.find('`', length) != std::string_view::npos) return std::nullopt;
  return Fence{mark, length};
}

// Whether a fence line ends the block `open` began: the same mark, at least as long, and
// nothing after it.
bool closes(const Fence& open, const Fence& line, std::string_view rest) {
  return line.mark == open.mark && line.length >= open.length && blank(rest.substr(line.length));
}

// A line of "=" or "-" only (spaces around), which turns the paragraph line above it into a
// heading.
bool underline(std::string_view rest) {
  if (rest.empty() || (rest[0] != '=' && rest[0] != '-')) return false;
  const size_t end = std::min(rest.find_first_not_of(rest[0]), rest.size());
  return blank(rest.substr(end));
}

// The level of a heading line (without its indentation), or 0.
size_t headingLevel(std::string_view rest) {
  const size_t level = std::min(rest.find_first_not_of('#'), rest.size());
  if (level == 0 || level > kDeepestHeading) return 0;
  return level == rest.size() || rest[level] == ' ' || rest[level] == '\t' ? level : 0;
}

bool asciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character that continues a tag after "#": letters and digits of any script, "_", "-", "/".
bool tagCharacter(char c) {
  return asciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where the inline code span opening at `at` (a run of backquotes) ends: after the next run of
// exactly as many; a run that no such run closes is plain text and ends where it does.
size_t codeSpanEnd(std::string_view line, size_t at) {
  const auto runEnd = [&](size_t from) {
    return std::min(line.find_first_not_of('`', from), line.size());
  };
  const size_t run = runEnd(at) - at;
  for (size_t from = at + run; from < line.size();) {
    const size_t k = line.find('`', from);
    if (k == std::string_view::npos) break;
    if (runEnd(k) - k == run) return k + run;
    from = runEnd(k);
  }
  return at + run;
}

// One line outside code blocks with the markup a model cannot be let to use escaped; inline
// code spans are kept as written.
void appendEscaped(std::string_view line, std::string& out) {
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (c == '\\' && asciiPunctuation(next)) { // already escaped
      out.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '`') {
      const size_t stop = codeSpanEnd(line, i);
      out.append(line.substr(i, stop - i));
      i = stop;
      continue;
    }
    const bool tag = c == '<' && (asciiLetter(next) || next == '/' || next == '!' || next == '?');
    const bool pair = (c == '[' || c == '%') && next == c;
    const bool hash = c == '#' && tagCharacter(next);
    if (pair) {
      out.append({'\\', c, '\\', c});
      i += 2;
      continue;
    }
    if (tag || hash) out += '\\';
    out += c;
    ++i;
  }
}

} // namespace

std::string containedText(std::string_view raw) {
  const std::string text = pageText(raw);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::optional<Fence> open;
  bool afterParagraph = false; // the line before is a paragraph's
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const bool last = end == text.size();
    at = end + 1;

    const size_t indent = indentOf(line);
    const std::string_view rest = line.substr(indent);
    if (const std::optional<Fence> fence = fenceOf(rest)) {
      if (open && !closes(*open, *fence, rest)) {
        out.append(line); // a fence line of another kind inside the block
      } else {
        open = open ? std::optional<Fence>() : fence;
        out.append(rest); // moved to the line's start
      }
      afterParagraph = false;
    } else if (open || blank(line)) {
      out.append(line);
      afterParagraph = false;
    } else if (indent <= 3 && underline(rest) && afterParagraph) {
      out += '\n';
      out.append(line);
      afterParagraph = false;
    } else if (const size_t level = indent <= 3 ? headingLevel(rest) : 0; level > 0) {
      out.append(std::min(level + kDemotion, kDeepestHeading), '#');
      appendEscaped(rest.substr(level), out);
      afterParagraph = false;
    } else {
      appendEscaped(line, out);
      afterParagraph = true;
    }
    if (!last) out += '\n';
  }
  if (open) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(open->length, open->mark);
  }
  return out;
}

} // namespace kestrum::vault
