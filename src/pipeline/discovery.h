// The discovery scan: finds the source files under the Documenter's roots, has a pool of
// workers parse them into entities, drops trivial ones, gives every entity an ID that stays
// the same across runs, and records each file's ambient text and coverage in the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The work of the "Discovery" stage. Never fails: every problem is logged and skipped.
// Runs max(1, DiscoveryThreads) workers. REQUIRES: d.parser set; `mu` not held.
Status Scan(Documenter& d);

// Whether a body, trimmed of white space, is empty, "{}" or "{ }".
bool isTrivialBody(std::string_view body);

// The entities, in order, without those whose trimmed body is empty, "{}" or "{ }".
std::vector<records::EntityPtr>
FilterTrivialEntities(const std::vector<records::EntityPtr>& entities);

// The EntityIndex key: "%s|%s|%s" over Filepath, Name and Signature, followed by "|#%d" with
// the ordinal when the entity is not the first of its file alike in all three. The position
// in the file is no part of it, so an entity that only moves keeps its key.
std::string identityKey(const records::EntityData& e, int64_t ordinal = 0);

// Gives each entity the ID of the stored record of the same file, name and signature (the
// one with an unchanged body first, then in position order), or the lowest free one, in
// list order; stores it in Entities in place of that record and re-keys EntityIndex. Fresh
// entities at the same start line alike in all three are one entity: they share an ID and
// the last one's record is kept. An entity found again with an unchanged BodyHash takes over
// the stored record's model results (summaries, warnings, interactions, performance, model
// name). Stored records are matched by their fields, not their index keys, so stores whose
// keys still carry the start line are read alike.
void assignEntityIDs(records::ProjectStore& s, const std::vector<records::EntityPtr>& entities);

// What a scan saw of the tree: what may be removed from the store and what must be kept.
struct ScanCoverage {
  std::vector<std::string> readRoots;   // roots walked without an error on the root itself
  std::vector<std::string> unreadPaths; // directories and files that could not be read
  std::vector<std::string> listedFiles; // files admitted by the filter
};

// Removes from the store what the scanned tree no longer holds: entities below a read root
// that are not in d.allEntities, with their index keys, similarity pairs and input hashes;
// the file summaries, lint findings, ambient text and hashes of vanished files; the summary
// of a listed file left without entities; the folder summaries of folders left without
// entities. Nothing at or below an unread path is removed. REQUIRES: no other task runs.
void pruneVanished(Documenter& d, const ScanCoverage& seen);

// covered bytes / size * 100, capped at 100; 0 for an empty file.
double coveragePercent(int64_t coveredBytes, int64_t fileSize);

// Sets Coverage of every supported file below the roots (exclusions not applied).
void recordCoverage(Documenter& d);

} // namespace kestrum::pipeline
