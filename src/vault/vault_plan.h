// Every page of the vault and its path, decided before any page is written: one page per
// entity, per source file and per folder, with names that collide nowhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"

namespace kestrum::vault {

inline constexpr std::string_view kProjectPage = "Project_Kestrumation.md";

// A folder of a project root: the root's index and the elements below it.
using FolderKey = std::pair<size_t, std::vector<std::string>>;

struct FilePlan {
  std::string page;      // vault path of the file page
  std::string entityDir; // vault path of the directory of its entity pages
  std::string label;     // the source path as a reader knows it
  FolderKey folder;
  const records::FileSummary* summary = nullptr;    // the record keyed by this path, if any
  std::vector<const records::EntityData*> entities; // in line order, then by ID
};

struct FolderPlan {
  std::string page;
  std::string label;
  const records::FolderSummary* summary = nullptr;
  std::vector<std::string> files; // source paths of the files directly inside
  std::vector<FolderKey> subfolders;
};

struct VaultPlan {
  std::map<int64_t, std::string> entityPages; // entity ID → page
  std::map<std::string, FilePlan> files;      // stored source path → its file
  std::map<FolderKey, FolderPlan> folders;
  std::vector<FolderKey> roots;                       // one top folder per project root
  std::map<int64_t, const records::EntityData*> byID; // entity ID → its record

  // The entity of a caller or callee ID; null when the store has none of that ID.
  const records::EntityData* entity(int64_t id) const;
};

// The plan of the store's vault. Pointers into it live as long as the store.
VaultPlan planVault(const records::ProjectStore& store);

} // namespace kestrum::vault
