/*
 * Builds the keys of ProjectStore::InputHashes, hashes inputs with SHA-256 and decides whether a
 * stored result still matches the input it was made from. `stands` compares the stored hash with
 * that of the current input, and can adopt a result that has no stored hash yet. Its overload with
 * `earlier` moves a hash taken over an older form of the input onto the current one. `record`,
 * `remember` and `forget` are the only writers of InputHashes here, and `record` creates the map
 * on first use.
 */
#include "pipeline/reuse.h"

#include "base/sha256.h"

namespace kestrum::pipeline::reuse {
namespace {

// Each part is preceded by its length, so no choice of texts makes two inputs hash alike.
void append(std::string& out, std::string_view part) {
  // With the length first, "ab" then "c" gives "2:ab1:c" while "a" then "bc" gives "1:a2:bc", so
  // moving text between parts always changes the input.
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// The label marks where one list ends, so a neighbour moved from callers to callees changes the
// input. A missing phase-1 summary is appended exactly as an empty one would be.
void appendNeighbours(std::string& out, const char* label,
                      const std::vector<records::EntityData>& list) {
  append(out, label);
  for (const auto& n : list) {
    append(out, n.Name);
    append(out, n.Phase1Summary.value_or(""));
  }
}

} // namespace

std::string contentKey(const std::string& path) { return "content:" + path; }
std::string entityKey(int64_t id) { return std::string(kEntityKeyPrefix) + std::to_string(id); }
std::string refineKey(int64_t id) { return "refine:" + std::to_string(id); }
std::string fileKey(const std::string& path) { return "file:" + path; }
std::string folderKey(const std::string& path) { return "folder:" + path; }
std::string projectKey() { return "project"; }

std::string hashOf(const std::string& text) { return base::sha256Hex(text); }

bool matches(const records::ProjectStore& s, const std::string& key, const std::string& hash) {
  // No map at all means no key holds any hash.
  if (!s.InputHashes) return false;
  auto it = s.InputHashes->find(key);
  return it != s.InputHashes->end() && it->second == hash;
}

void record(records::ProjectStore& s, const std::string& key, const std::string& hash) {
  if (!s.InputHashes) s.InputHashes.emplace();
  (*s.InputHashes)[key] = hash;
}

void forget(records::ProjectStore& s, const std::string& key) {
  if (s.InputHashes) s.InputHashes->erase(key);
}

std::string refineInput(const records::EntityData& e,
                        const std::vector<records::EntityData>& callers,
                        const std::vector<records::EntityData>& callees) {
  std::string input;
  append(input, e.Body.str());
  append(input, e.Phase1Summary.value_or(""));
  appendNeighbours(input, "callers", callers);
  appendNeighbours(input, "callees", callees);
  return input;
}

bool stands(records::ProjectStore& s, const std::string& key, const std::string& input,
            bool hasResult, bool adoptUnhashed) {
  // A matching hash means nothing without a stored result, so no result is never reported as
  // standing.
  if (!hasResult) return false;
  const bool hashed = s.InputHashes && s.InputHashes->count(key) != 0;
  // Adoption records the hash of the current input, so the next run compares it normally; without
  // adoption an unhashed key never stands and the store is left unchanged.
  if (!hashed) {
    if (adoptUnhashed) remember(s, key, input);
    return adoptUnhashed;
  }
  return s.InputHashes->at(key) == hashOf(input);
}

bool stands(records::ProjectStore& s, const std::string& key, const std::string& input,
            bool hasResult, bool adoptUnhashed, const std::function<std::string()>& earlier) {
  if (stands(s, key, input, hasResult, adoptUnhashed)) return true;
  // `earlier` is only called once a result exists and a hash is stored under the key; on a match
  // the key is rewritten with the current input's hash.
  if (!hasResult || !earlier || !s.InputHashes || s.InputHashes->count(key) == 0) return false;
  if (s.InputHashes->at(key) != hashOf(earlier())) return false;
  remember(s, key, input);
  return true;
}

void remember(records::ProjectStore& s, const std::string& key, const std::string& input) {
  record(s, key, hashOf(input));
}

} // namespace kestrum::pipeline::reuse
