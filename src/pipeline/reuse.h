// What a stored result was made from. A re-run compares the hash of a result's input with the
// one stored beside it (ProjectStore::InputHashes) and asks the model again only when they
// differ, so an unchanged tree costs no request and a change reaches only the results whose
// input it alters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace kestrum::pipeline::reuse {

// The keys of InputHashes, one family per kind of result. A rendered prompt keyed here is
// rendered whole, as if the context had no limit: what the context makes of it (a shortened
// body, summaries in parts) changes with its size, and an unchanged item is not asked again
// because the context did.
std::string contentKey(const std::string& path); // a source file's bytes (discovery)
std::string entityKey(int64_t id);               // a phase-1 summary's rendered prompt
inline constexpr std::string_view kEntityKeyPrefix = "entity:"; // entityKey's, before the ID
std::string refineKey(int64_t id);              // a refinement's input (refineInput)
std::string fileKey(const std::string& path);   // a file summary's rendered prompt
std::string folderKey(const std::string& path); // a folder summary's rendered prompt
std::string projectKey();                       // the project summary's rendered prompt

// SHA-256 hex of a text.
std::string hashOf(const std::string& text);

// Whether the store holds `hash` under `key`. REQUIRES: no task writes InputHashes meanwhile.
bool matches(const records::ProjectStore& s, const std::string& key, const std::string& hash);

// Stores `hash` under `key`. REQUIRES: `mu` held when tasks run.
void record(records::ProjectStore& s, const std::string& key, const std::string& hash);

// Removes the key. REQUIRES: as record.
void forget(records::ProjectStore& s, const std::string& key);

// Whether a stored result may stand instead of a new request: there is one (`hasResult`) and
// the hash stored under `key` is that of `input`. A result stored before its input's hash
// was (an older store) stands when `adoptUnhashed` says so, and the hash of `input` is then
// stored for the next run. REQUIRES: `mu` held when tasks run.
bool stands(records::ProjectStore& s, const std::string& key, const std::string& input,
            bool hasResult, bool adoptUnhashed);

// As stands, for an input that older versions keyed differently: a stored hash that is that
// of `earlier()` (called only when the hash of `input` does not match) also lets the result
// stand, and the hash of `input` then takes its place. REQUIRES: as stands.
bool stands(records::ProjectStore& s, const std::string& key, const std::string& input,
            bool hasResult, bool adoptUnhashed, const std::function<std::string()>& earlier);

// Stores the hash of `input` under `key`, once the answer made from it is stored.
// REQUIRES: `mu` held when tasks run.
void remember(records::ProjectStore& s, const std::string& key, const std::string& input);

// A refinement's input: the entity's body and phase-1 summary and the names and phase-1
// summaries of its direct callers and callees (in the order given). Refined texts are left
// out on purpose: they change whenever a neighbour is refined again, and keying on them would
// make every refinement ask again for its neighbours' new answers without end.
std::string refineInput(const records::EntityData& e,
                        const std::vector<records::EntityData>& callers,
                        const std::vector<records::EntityData>& callees);

} // namespace kestrum::pipeline::reuse
