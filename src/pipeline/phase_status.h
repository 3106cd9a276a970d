// What the language-model phases share: the status and progress fields they keep for
// observers, the prompt look-up, the query options and small record tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/query.h"
#include "pipeline/documenter.h"
#include "store/records.h"

namespace kestrum::pipeline {

// Under `mu`: moves currentFile to prevFile and currentEntity to prevEntity, then makes the
// entity the current one. REQUIRES: `mu` not held.
void markCurrentEntity(Documenter& d, const store::EntityData& e);

// Under `mu`: sets completed and total. REQUIRES: `mu` not held.
void setProgressCounts(Documenter& d, int64_t completed, int64_t total);

// Under `mu`: adds one to completed. Returns the new completed / total * 100, cut to an
// integer (0 when total is 0 or less). REQUIRES: `mu` not held.
int64_t countCompletion(Documenter& d);

// The prompt under key, or the empty text when the set lacks it (or there is no set).
std::string promptText(const Documenter& d, const std::string& key);

llm::QueryOptions queryOptions(const Documenter& d);

// Empty or only white space.
bool isBlank(std::string_view text);
// Present and not blank.
bool hasText(const std::optional<std::string>& text);

// A new interaction for a prompt about to be sent: the stage label, the prompt and the time
// it was recorded; the response is filled in when the reply arrives.
store::Interaction pendingInteraction(std::string_view stage, const std::string& prompt);

// Entities of kind "file" or "folder", and C++ namespaces: the phases skip them, as their
// body is the text of their members, which are summarised on their own.
bool isFileOrFolder(const store::EntityData& e);

} // namespace kestrum::pipeline
