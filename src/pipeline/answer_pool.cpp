/*
 * Gathers earlier model answers keyed by the hash of the prompt that produced them. The retire
 * functions copy a record's answer into RetiredAnswers while the store still holds the record. The
 * three answer builders then make one phase's pool: first from the store's records of that kind
 * whose stored input hash is wanted, then from that kind's retired pool. Because add keeps the
 * first answer for a hash, a store answer wins over a retired one with the same hash.
 */
#include "pipeline/answer_pool.h"

#include <charconv>

#include "pipeline/phase_status.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

// The hash stored under `key`, or null.
const std::string* storedHash(const records::ProjectStore& s, const std::string& key) {
  // A store with no InputHashes table gives null for every key, so none of its records can be
  // offered.
  if (!s.InputHashes) return nullptr;
  auto it = s.InputHashes->find(key);
  return it == s.InputHashes->end() ? nullptr : &it->second;
}

template <typename Table>
typename Table::mapped_type recordIn(const std::optional<Table>& table,
                                     const typename Table::key_type& key) {
  // Null both when the table is absent and when the key is missing. A present entry may itself
  // hold null, which callers check.
  if (!table) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : it->second;
}

// The retired answers for the wanted hashes, after those `pool` already holds.
void addRetired(AnswerPool& pool, const AnswerPool& retired, const std::set<std::string>& wanted) {
  if (retired.empty()) return;
  for (const auto& hash : wanted) {
    // Added after the store's answers, so for a hash already present the retired answer is
    // ignored.
    if (const PaidAnswer* a = retired.find(hash)) pool.add(hash, *a);
  }
}

// Summary records (files, folders) whose stored prompt hash is wanted.
template <typename Table>
void addSummaries(AnswerPool& pool, const records::ProjectStore& s,
                  const std::optional<Table>& table, std::string (*keyOf)(const std::string&),
                  const std::set<std::string>& wanted) {
  if (!table) return;
  for (const auto& [path, record] : *table) {
    // Records with no answer to offer (isAnswer false) are skipped before any hash lookup.
    if (!record || !isAnswer(record->Summary)) continue;
    const std::string* hash = storedHash(s, keyOf(path));
    // The record counts only when its prompt hash was stored and is one the phase is about to
    // send.
    if (hash != nullptr && wanted.count(*hash) != 0) {
      pool.add(*hash, {record->Summary, record->Warnings});
    }
  }
}

} // namespace

void AnswerPool::add(const std::string& promptHash, PaidAnswer answer) {
  // emplace leaves an existing key untouched: add(h, A) followed by add(h, B) keeps A.
  byHash_.emplace(promptHash, std::move(answer));
}

const PaidAnswer* AnswerPool::find(const std::string& promptHash) const {
  auto it = byHash_.find(promptHash);
  return it == byHash_.end() ? nullptr : &it->second;
}

void retireEntity(RetiredAnswers& r, const records::ProjectStore& s, int64_t id) {
  auto e = recordIn(s.Entities, id);
  const std::string* hash = storedHash(s, reuse::entityKey(id));
  // An entity counts only with a stored hash and a Phase1Summary that has text.
  if (e && hash != nullptr && hasText(e->Phase1Summary)) {
    r.entities.add(*hash, {*e->Phase1Summary, e->Phase1Warnings});
  }
}

void retireFile(RetiredAnswers& r, const records::ProjectStore& s, const std::string& path) {
  auto f = recordIn(s.FileSummaries, path);
  const std::string* hash = storedHash(s, reuse::fileKey(path));
  if (f && hash != nullptr && isAnswer(f->Summary)) r.files.add(*hash, {f->Summary, f->Warnings});
}

void retireFolder(RetiredAnswers& r, const records::ProjectStore& s, const std::string& path) {
  auto f = recordIn(s.FolderSummaries, path);
  const std::string* hash = storedHash(s, reuse::folderKey(path));
  if (f && hash != nullptr && isAnswer(f->Summary)) r.folders.add(*hash, {f->Summary, f->Warnings});
}

AnswerPool entityAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                         const std::set<std::string>& wanted) {
  AnswerPool pool;
  // Nothing is wanted, so the store is not scanned at all.
  if (wanted.empty()) return pool;
  if (s.InputHashes && s.Entities) {
    const std::string_view prefix = reuse::kEntityKeyPrefix;
    // Starting at the prefix in the ordered hash table and stopping at the first key without it
    // visits only entity keys.
    for (auto it = s.InputHashes->lower_bound(std::string(prefix));
         it != s.InputHashes->end() && it->first.starts_with(prefix); ++it) {
      if (wanted.count(it->second) == 0) continue;
      int64_t id = 0;
      const char* first = it->first.data() + prefix.size();
      const char* last = it->first.data() + it->first.size();
      // The rest of the key must be a whole integer: a key ending in "12x" stops parsing before
      // its end and is skipped.
      auto [end, ec] = std::from_chars(first, last, id);
      if (ec != std::errc() || end != last) continue;
      auto e = recordIn(s.Entities, id);
      if (e && hasText(e->Phase1Summary)) {
        pool.add(it->second, {*e->Phase1Summary, e->Phase1Warnings});
      }
    }
  }
  // Retired answers come last, so the store's answer for a hash is the one kept.
  addRetired(pool, r.entities, wanted);
  return pool;
}

AnswerPool fileAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                       const std::set<std::string>& wanted) {
  AnswerPool pool;
  if (wanted.empty()) return pool;
  addSummaries(pool, s, s.FileSummaries, &reuse::fileKey, wanted);
  addRetired(pool, r.files, wanted);
  return pool;
}

AnswerPool folderAnswers(const records::ProjectStore& s, const RetiredAnswers& r,
                         const std::set<std::string>& wanted) {
  AnswerPool pool;
  if (wanted.empty()) return pool;
  addSummaries(pool, s, s.FolderSummaries, &reuse::folderKey, wanted);
  addRetired(pool, r.folders, wanted);
  return pool;
}

} // namespace kestrum::pipeline
