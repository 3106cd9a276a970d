// Answers already paid for, found by the prompt that made them. A prompt about to be sent that
// was answered before, for another record of the same kind (an entity whose file was renamed,
// a function moved to another file), takes that answer instead of a request. Only the prompt
// decides: two records alike in body but asked differently never share an answer.
//
// The answers come from the store's records, whose input hashes (ProjectStore::InputHashes)
// say which prompt made them, and from the records a scan removed in this run, which the
// store no longer holds but whose answers the phases may still take (Documenter::retired).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/records.h"

namespace kestrum::pipeline {

// One answer and the warnings it carried.
struct PaidAnswer {
  std::string summary;
  std::vector<records::Warning> warnings;
};

// Prompt hash (reuse::hashOf of the rendered prompt) to an answer made from that prompt; the
// first one added for a hash stays.
class AnswerPool {
public:
  void add(const std::string& promptHash, PaidAnswer answer);
  const PaidAnswer* find(const std::string& promptHash) const;
  bool empty() const { return byHash_.empty(); }

private:
  std::unordered_map<std::string, PaidAnswer> byHash_;
};

// The answers of records removed from the store by this run's scan, per kind of result.
struct RetiredAnswers {
  AnswerPool entities; // phase-1 summaries
  AnswerPool files;
  AnswerPool folders;
};

// Keeps the answers of records about to leave the store, where their prompt's hash is known
// and they hold an answer. `s` still holds the records. REQUIRES: no task runs.
void retireEntity(RetiredAnswers& r, const records::ProjectStore& s, int64_t id);
void retireFile(RetiredAnswers& r, const records::ProjectStore& s, const std::string& path);
void retireFolder(RetiredAnswers& r, const records::ProjectStore& s, const std::string& path);

// The answers a phase may take for the prompt hashes it is about to send (`wanted`): first
// the store's records of that kind whose stored hash is one of them, then the retired ones.
// Answers are copied, so a record that takes one may be a source for another. Collected
// only for the wanted hashes, so its size follows the work left, not the store.
// REQUIRES: no task runs.
AnswerPool entityAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                         const std::set<std::string>& wanted);
AnswerPool fileAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                       const std::set<std::string>& wanted);
AnswerPool folderAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                         const std::set<std::string>& wanted);

} // namespace kestrum::pipeline
