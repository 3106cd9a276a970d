// A text held in memory, or moved out to a SpillFile and read back when it is needed. Records
// keep their large texts (bodies, ambient text, prompts and replies) this way, so that a run
// over a large tree holds in memory only what it is working on. Copies of a spilled text
// share its bytes in the file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/spill_file.h"

namespace kestrum::base {

class Text {
public:
  // Texts shorter than this stay in memory: they take little room there, and reading one back
  // would cost a system call.
  static constexpr size_t kMinSpill = 128;

  Text() = default;
  Text(std::string s) : data_(std::move(s)) {}   // NOLINT(google-explicit-constructor)
  Text(const char* s) : data_(std::string(s)) {} // NOLINT(google-explicit-constructor)

  // `s`, moved out to `file` when there is one and `s` is long enough; kept in memory when the
  // write fails (it is only memory that a failed spill costs).
  static Text spill(std::string s, const std::shared_ptr<SpillFile>& file);
  // This text moved out to `file`, as spill() does; a spilled text stays where it is.
  Text spilledTo(const std::shared_ptr<SpillFile>& file) &&;
  // Moves out each of `texts` that spilledTo would move, with one write for them all: a file's
  // bodies are many short texts, and a write each cost more than parsing them.
  static void spillEach(const std::vector<Text*>& texts, const std::shared_ptr<SpillFile>& file);

  size_t size() const;
  bool empty() const { return size() == 0; }
  bool isSpilled() const { return std::holds_alternative<Spilled>(data_); }

  // The text when it is held in memory, else null.
  const std::string* inMemory() const { return std::get_if<std::string>(&data_); }
  // The text; a spilled text is read back, which can fail.
  Result<std::string> read() const;
  // The text as a view: of the text itself when it is in memory, else of `scratch`, which a
  // spilled text is read into (grown when too small, never shrunk, so that a caller reading
  // many texts allocates once). Valid until `scratch` or this text changes.
  Result<std::string_view> view(std::string& scratch) const;
  // The text. A spilled text that cannot be read back ends the process with a message: the
  // spill file is this process's own memory kept on disk, and a run cannot go on without it.
  std::string str() const;
  explicit operator std::string() const { return str(); }

  friend bool operator==(const Text& a, const Text& b);
  friend bool operator==(const Text& a, const std::string& b) { return a.equals(b); }
  friend bool operator==(const Text& a, std::string_view b) { return a.equals(b); }
  friend bool operator==(const Text& a, const char* b) { return a.equals(b); }
  friend std::ostream& operator<<(std::ostream& out, const Text& t);

private:
  struct Spilled {
    std::shared_ptr<const SpillFile> file;
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  bool equals(std::string_view other) const;

  std::variant<std::string, Spilled> data_;
};

} // namespace kestrum::base
