// What the language-model phases share: the progress counts they keep for
// observers, the prompt look-up and small record tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// Under `mu`: sets completed and total. REQUIRES: `mu` not held.
void setProgressCounts(Documenter& d, int64_t completed, int64_t total) KESTRUM_EXCLUDES(d.mutex());

// Under `mu`: adds one to completed. Returns the new completed / total * 100, cut to an
// integer (0 when total is 0 or less). REQUIRES: `mu` not held.
int64_t countCompletion(Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// The prompt under key, or the empty text when the set lacks it (or there is no set).
std::string promptText(const Documenter& d, const std::string& key);

// Empty or only white space.
bool isBlank(std::string_view text);
// A text a model answered: not blank and not the fixed text of a dry run (which stores of
// earlier versions may still hold as a summary).
bool isAnswer(std::string_view text);
// Present and an answer.
bool hasText(const std::optional<std::string>& text);

// A new interaction for a prompt about to be sent: the stage label, the prompt and the time
// it was recorded; the response is filled in when the reply arrives.
records::Interaction pendingInteraction(std::string_view stage, const std::string& prompt);

// How many interactions a record keeps, the latest ones: each one holds a whole prompt, so a
// record asked again on every run (a changed item, a request refused each time) would
// otherwise make the store grow run after run.
inline constexpr size_t kKeptInteractions = 3;

// Appends `pending`, first dropping the oldest interactions so that, with it, at most
// kKeptInteractions remain. REQUIRES: `mu` held when the list is shared.
void appendPending(std::vector<records::Interaction>& list, records::Interaction pending);

// Logs, once per phase, how many of its items took the answer of an identical prompt asked
// before instead of a request.
void logTakenAnswers(int phase, int64_t count);

// How one item of a phase ended.
enum class ItemOutcome { kAnswered, kFailed, kValidated };

// Under `mu`: counts how one item of phase (1 to 5) ended. REQUIRES: `mu` not held.
void countOutcome(Documenter& d, int phase, ItemOutcome outcome) KESTRUM_EXCLUDES(d.mutex());
// Under `mu`: counts n items of phase that kept an earlier result. REQUIRES: `mu` not held.
void countReused(Documenter& d, int phase, int64_t n) KESTRUM_EXCLUDES(d.mutex());
// Under `mu`: sets the number of items the phase is to ask (the rest of its items are reused),
// once per phase. Until they are started they count as not reached. REQUIRES: `mu` not held.
void countQueued(Documenter& d, int phase, int64_t n) KESTRUM_EXCLUDES(d.mutex());
// Under `mu`: counts one queued item as taken up; until its outcome is counted it is in
// flight. REQUIRES: `mu` not held.
void countStarted(Documenter& d, int phase) KESTRUM_EXCLUDES(d.mutex());

// A copy of `e` for a prompt about something else (a caller, a callee, its file): every field
// but the interactions. No prompt shows them, and they hold every prompt already sent about
// `e`, so copying them would hand each caller of a much-called function megabytes it never
// reads.
records::EntityData contextCopy(const records::EntityData& e);

// Entities of kind "file" or "folder", and C++ namespaces: the phases skip them, as their
// body is the text of their members, which are summarised on their own.
bool isFileOrFolder(const records::EntityData& e);

} // namespace kestrum::pipeline
