// The body of the extraction targets: the input is written to an in-memory file and parsed as
// one file of `lang` through the same entry point discovery uses; every entity must describe
// a range of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analysis/parser.h"
#include "base/log.h"
#include "fuzz_input.h"

namespace kestrum::fuzz {

inline int extractOne(const char* lang, const uint8_t* data, size_t size) {
  static const bool quiet = (base::installTextLogger(base::kLogLevelNone), true);
  (void)quiet;
  static MemoryFile file;
  // Every fourth input runs with a shallow depth limit instead, so that skipped subtrees
  // meet every kind of enclosing entity.
  if (size % 4 == 0) {
    setenv("KESTRUM_AST_DEPTH", "6", 1);
  } else {
    unsetenv("KESTRUM_AST_DEPTH");
  }
  const std::string_view text = asText(data, size);
  const std::string& path = file.fill(text);
  auto batch = analysis::Parser().ParseFiles(lang, {path});
  require(batch.ok());
  for (const records::EntityData& e : batch->entities) {
    const auto& m = e.Metadata;
    require(m.StartByte >= 0 && m.StartByte <= m.EndByte && uint64_t(m.EndByte) <= size);
    require(m.StartLine >= 1 && m.StartLine <= m.EndLine);
    require(e.Body == text.substr(size_t(m.StartByte), size_t(m.EndByte - m.StartByte)));
    require(m.Filepath == path);
  }
  return 0;
}

} // namespace kestrum::fuzz
