// Entity extraction: parses batches of files of one language (languages/registry.h) with
// tree-sitter and turns the syntax tree of each file into EntityData records plus the file's
// ambient text (imports, includes, macros, constants, variables and other non-function
// declarations).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/project_macros.h"
#include "base/error.h"
#include "records/records.h"

namespace kestrum::analysis {

// What one ParseFiles call found.
struct ParsedBatch {
  // File by file in the order of the paths, within a file in creation (pre-order) order.
  // Set: Name, EntityType, Signature, Body, BodyHash, Metadata (all fields), Callees,
  // TypeRefs. Everything else is empty; ID is 0.
  std::vector<records::EntityData> entities;
  // Path (exactly as passed) -> ambient text, only for files whose ambient text is not empty.
  // Each ambient node's text is followed by "\n".
  std::map<std::string, records::Text> ambient;
};

// The depth limit of the syntax-tree walk: KESTRUM_AST_DEPTH when it is a decimal integer of
// at least 1, else 256. Read anew on every call.
int astDepthLimit();

// A file's path and the bytes read from it.
struct SourceText {
  std::string path;
  std::string_view content;
};

// Stateless and safe to share between threads: each ParseFiles call uses its own tree-sitter
// parser for its whole batch.
class Parser {
public:
  // lang is a registered language's id ("c", "cpp", "go", "python"); anything else returns
  // "unsupported language: <lang>" and reads nothing. Unreadable, empty and unparsable files are
  // logged and skipped, and so are files larger than maxFileBytes() and files that are not text
  // (source_file.h); the other files of the batch are still parsed. The macros of C and C++
  // files (project_macros.h) are learnt from the #defines of the batch's own files.
  Result<ParsedBatch> ParseFiles(std::string_view lang,
                                 const std::vector<std::string>& paths) const;
  // As ParseFiles, over contents the caller has read (and checked: only emptiness is), with
  // the macros learnt from the whole project (null: none).
  Result<ParsedBatch> ParseContents(std::string_view lang, const std::vector<SourceText>& files,
                                    const ProjectMacros* macros = nullptr) const;
};

} // namespace kestrum::analysis
