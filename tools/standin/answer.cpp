/*
 * Turns a prompt into a short, fixed answer. The prompt is split into lines, and its first trimmed
 * line picks one of five builders or a generic reply. Each builder pulls values from the other
 * lines with shared helpers: "Key: value" fields, "- Name" lists after a heading, "--- Title ---"
 * separators and the first fenced code block. Every quoted value goes through quoteShort, so no
 * piece of an answer exceeds the quote limit. Each answer also stays valid UTF-8.
 */
#include "answer.h"

#include <vector>

#include <fmt/format.h>

namespace kestrum::standin {

namespace {

// Bytes kept from any single quoted value before it is cut and "..." is appended.
constexpr size_t kQuoteLimit = 120;

// Splits on '\n' only, so any '\r' stays on its line for trim to remove. Because the loop runs
// while pos <= size, a trailing newline yields a final empty line, and an empty text yields one
// empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips spaces, tabs and carriage returns from both ends, but not other white space.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The bytes of `s` up to `limit`, backed off to where a UTF-8 character starts: a quote cut
// inside a character would make the whole answer invalid UTF-8. A character has at most three
// continuation bytes; text that is not UTF-8 is cut at the limit.
std::string_view cutAtCharacter(std::string_view s, size_t limit) {
  // Example with limit 120: a three-byte character starting at byte 119 has continuation bytes at
  // 120 and 121. cut steps back to 119, which is not a continuation byte, so 119 bytes are kept.
  if (s.size() <= limit) return s;
  size_t cut = limit;
  auto continues = [&](size_t at) { return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  while (cut > 0 && limit - cut < 3 && continues(cut))
    --cut;
  return s.substr(0, continues(cut) ? limit : cut);
}

std::string quoteShort(std::string_view s) {
  s = trim(s);
  // Trimming happens before the length test, so surrounding blanks never count toward the limit.
  if (s.size() <= kQuoteLimit) return std::string(s);
  return std::string(cutAtCharacter(s, kQuoteLimit)) + "...";
}

// The value of the first "Key: value" line.
std::string field(const std::vector<std::string_view>& lines, std::string_view key) {
  for (auto l : lines) {
    // The colon must follow the key directly. "Name: x" matches "Name", but "Name : x" and "Names:
    // x" do not. The value is then trimmed by quoteShort, so "Name: x" gives "x". A missing key
    // gives an empty string.
    if (startsWith(l, key) && l.size() > key.size() && l[key.size()] == ':') {
      return quoteShort(l.substr(key.size() + 1));
    }
  }
  return "";
}

// Names of "- Name: ..." lines in the block that follows the line starting with `heading`.
std::vector<std::string> listAfter(const std::vector<std::string_view>& lines,
                                   std::string_view heading) {
  std::vector<std::string> names;
  size_t i = 0;
  // If no line starts with the heading, i ends at lines.size(). The ++i below then skips the loop,
  // and the result is empty.
  while (i < lines.size() && !startsWith(lines[i], heading))
    ++i;
  // The list stops at the first line not starting with "- ", a blank line included.
  for (++i; i < lines.size() && startsWith(lines[i], "- "); ++i) {
    std::string_view item = lines[i].substr(2);
    // Keeps the text before the first colon. An item without a colon is kept whole, so "- foo:
    // bar" gives "foo" and "- foo" gives "foo".
    names.emplace_back(quoteShort(item.substr(0, item.find(':'))));
  }
  return names;
}

// Titles of "--- Title ---" separator lines.
std::vector<std::string> separators(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out;
  for (auto l : lines) {
    l = trim(l);
    // Requiring more than 8 characters makes the title non-empty: "--- a ---" is 9 characters and
    // gives "a".
    if (l.size() > 8 && startsWith(l, "--- ") && l.substr(l.size() - 4) == " ---") {
      out.emplace_back(quoteShort(l.substr(4, l.size() - 8)));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Joins ["a","b","c"] as "a, b and c" and ["a","b"] as "a and b". One name is returned
    // unchanged.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The first non-blank line of the fenced code block and the block's line count.
std::pair<std::string, size_t> codeBlock(const std::vector<std::string_view>& lines) {
  size_t i = 0;
  // The opening fence may carry a language tag, since only the "```" prefix is tested.
  while (i < lines.size() && !startsWith(lines[i], "```"))
    ++i;
  std::string first;
  size_t count = 0;
  // Every line up to the closing fence is counted, blank ones included. Without a closing fence,
  // counting runs to the end of the prompt. Without any fence, the count is 0 and the first line
  // is empty.
  for (++i; i < lines.size() && !startsWith(lines[i], "```"); ++i, ++count) {
    if (first.empty() && !trim(lines[i]).empty()) first = quoteShort(lines[i]);
  }
  return {first, count};
}

std::string entityAnswer(const std::vector<std::string_view>& lines) {
  const auto [first, count] = codeBlock(lines);
  // Missing fields show as empty gaps in the sentence rather than failing.
  std::string out = fmt::format("{} is a {} written in {}", field(lines, "Name"),
                                field(lines, "Kind"), field(lines, "Language"));
  const std::string sig = field(lines, "Signature");
  // The signature clause appears only when a "Signature:" line has a non-empty value.
  if (!sig.empty()) out += fmt::format(" with the signature \"{}\"", sig);
  out += fmt::format(". Its code spans {} lines and opens with \"{}\".", count, first);
  const auto lint = listAfter(lines, "Lint warnings");
  if (!lint.empty())
    out += fmt::format(" The linter reported {} warning(s) inside it.", lint.size());
  return out + " (Summary written by the local stand-in server.)";
}

std::string refineAnswer(std::string_view opening, const std::vector<std::string_view>& lines) {
  // Only reached when the opening starts with this prefix, so the substr offset is in range. The
  // name is the rest of the line up to " using", or the whole rest if " using" is absent.
  std::string name(opening.substr(std::string_view("Refine the summary of ").size()));
  name = quoteShort(name.substr(0, name.find(" using")));
  const auto callers = listAfter(lines, "Callers");
  const auto callees = listAfter(lines, "Callees");
  std::string out = name;
  out += callers.empty() ? " has no known callers" : " is called by " + joined(callers);
  out +=
      callees.empty() ? " and calls no other known entity." : " and calls " + joined(callees) + ".";
  size_t i = 0;
  while (i < lines.size() && !startsWith(lines[i], "Earlier summary:"))
    ++i;
  // Quotes only the single line right after "Earlier summary:", and only if that line exists and
  // is not blank.
  if (i + 1 < lines.size() && !trim(lines[i + 1]).empty()) {
    out += fmt::format(" Earlier: {}", quoteShort(lines[i + 1]));
  }
  return out;
}

std::string fileAnswer(const std::vector<std::string_view>& lines) {
  const auto entities = separators(lines);
  std::string out =
      fmt::format("The file {} is written in {} and defines {} entities", field(lines, "File"),
                  field(lines, "Language"), field(lines, "Entities"));
  // The count comes from the "Entities:" field as written, while the names come from the separator
  // lines. The two are not checked against each other.
  out += entities.empty() ? "." : ": " + joined(entities) + ".";
  return out + " Together they make up the file's part of the program.";
}

std::string folderAnswer(const std::vector<std::string_view>& lines) {
  const auto files = separators(lines);
  std::string out = fmt::format("The folder {} (depth {}) holds {} file(s)", field(lines, "Folder"),
                                field(lines, "Depth"), files.size());
  out += files.empty() ? "." : ": " + joined(files) + ".";
  return out;
}

std::string projectAnswer(const std::vector<std::string_view>& lines) {
  // The metric keys include their "- " list prefix, so they match lines such as "- Total files:
  // 12".
  return fmt::format(
      "[READABILITY] The project at {} holds {} entities in {} files and {} folders ({}); {} "
      "entities are documented and {} look duplicated. This audit was written by the local "
      "stand-in server from the metrics alone.",
      field(lines, "Project root"), field(lines, "- Total entities"), field(lines, "- Total files"),
      field(lines, "- Total folders"), field(lines, "- Languages"),
      field(lines, "- Documented entities"), field(lines, "- Duplicate entities"));
}

} // namespace

std::string answerFor(std::string_view userPrompt) {
  const auto lines = splitLines(userPrompt);
  // splitLines always returns at least one line, so this takes the first line, trimmed.
  const std::string_view opening = lines.empty() ? "" : trim(lines.front());
  // The checks run in this order and the first matching prefix wins.
  if (startsWith(opening, "Write a one-paragraph description")) return entityAnswer(lines);
  if (startsWith(opening, "Refine the summary of ")) return refineAnswer(opening, lines);
  if (startsWith(opening, "Write a detailed summary of the file")) return fileAnswer(lines);
  if (startsWith(opening, "Summarise the folder")) return folderAnswer(lines);
  if (startsWith(opening, "Audit this project")) return projectAnswer(lines);
  // Any unrecognised prompt gets a reply that reports its byte size and quotes its first line.
  return fmt::format("The stand-in server received a prompt of {} bytes that opens with \"{}\".",
                     userPrompt.size(), quoteShort(opening));
}

} // namespace kestrum::standin
