/*
 * Plans every vault page before any is written. Planner::run first collects files and entities,
 * which sourcePaths needs. It then builds a RootMap from file and folder paths and places the
 * files in root-and-path order, which gives each file its page, its entity directory and its
 * entity page names. Next it builds the folder tree from the files' folders and the folder
 * summaries. Finally it names each folder page and sorts folder files by the page paths that
 * placeFile has already set.
 */
#include "vault/vault_plan.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "vault/page_names.h"
#include "vault/root_map.h"

namespace kestrum::vault {
namespace {

bool lineOrder(const records::EntityData* a, const records::EntityData* b) {
  // Ties on StartLine fall back to ID, so the order is fixed for any store.
  return std::tie(a->Metadata.StartLine, a->ID) < std::tie(b->Metadata.StartLine, b->ID);
}

std::string joined(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements)
    out += (out.empty() ? "" : "/") + e;
  return out;
}

class Planner {
public:
  explicit Planner(const records::ProjectStore& store) : store_(store) {}

  VaultPlan run() {
    collectFiles();
    const RootMap roots(store_.ProjectRoot, sourcePaths());
    severalRoots_ = roots.rootNames().size() > 1;
    rootNames_ = roots.rootNames();
    // The top directories and the project page go to names_ before any file or folder asks for a
    // name.
    for (const char* top : {"Entities", "Files", "Folders"})
      names_.reserve("", top);
    names_.reserve("", std::string(kProjectPage));
    std::vector<std::pair<SourceLocation, std::string>> located;
    for (const auto& [key, file] : plan_.files)
      located.emplace_back(roots.locate(key), key);
    // Sorting by root, then path elements, then stored key fixes the order in which names are
    // requested.
    std::sort(located.begin(), located.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.root, a.first.elements, a.second) <
             std::tie(b.first.root, b.first.elements, b.second);
    });
    for (const auto& [loc, key] : located)
      placeFile(loc, plan_.files.at(key));
    collectFolders(roots);
    placeFolders();
    return std::move(plan_);
  }

private:
  void collectFiles() {
    if (store_.FileSummaries) {
      for (const auto& [key, record] : *store_.FileSummaries) {
        plan_.files[key].summary = record.get();
      }
    }
    if (!store_.Entities) return;
    for (const auto& [id, entity] : *store_.Entities) {
      if (!entity) continue;
      // A summary and the entities of the same stored path merge into one FilePlan; a path with
      // entities but no summary still gets a file.
      plan_.files[entity->Metadata.Filepath].entities.push_back(entity.get());
      // emplace keeps the first record when two carry the same ID.
      plan_.byID.emplace(entity->ID, entity.get());
    }
    for (auto& [key, file] : plan_.files) {
      std::sort(file.entities.begin(), file.entities.end(), lineOrder);
    }
  }

  std::vector<SourcePath> sourcePaths() const {
    std::vector<SourcePath> out;
    for (const auto& [key, file] : plan_.files)
      out.push_back({key, false});
    if (store_.FolderSummaries) {
      for (const auto& [key, record] : *store_.FolderSummaries)
        out.push_back({key, true});
    }
    return out;
  }

  // The vault directory under `top` ("Entities", "Files" or "Folders") for `folder`.
  std::string directoryOf(const std::string& top, const FolderKey& folder) {
    std::string dir = top;
    if (severalRoots_) {
      // Each request key carries a kind prefix ("root:", "dir:", "file:"), so a root, a folder and
      // a file's entity directory that share a name are asked for under distinct keys.
      dir = names_.directory(dir, "root:" + std::to_string(folder.first),
                             safeName(rootNames_[folder.first]));
    }
    for (const std::string& e : folder.second)
      dir = names_.directory(dir, "dir:" + e, safeName(e));
    return dir;
  }

  void placeFile(const SourceLocation& loc, FilePlan& file) {
    std::vector<std::string> dirElements = loc.elements;
    // A path with no elements below its root is named "unknown" and sits in the root folder.
    const std::string name = dirElements.empty() ? "unknown" : dirElements.back();
    if (!dirElements.empty()) dirElements.pop_back();
    file.folder = {loc.root, dirElements};
    file.label = joined(loc.elements);
    // For example, root 1 named "lib" with elements {"src","a.c"} gives folder {1,{"src"}} and
    // label "lib/src/a.c".
    if (severalRoots_) file.label = rootNames_[loc.root] + "/" + file.label;
    file.page = names_.file(directoryOf("Files", file.folder), safeName(name), ".md");
    file.entityDir =
        names_.directory(directoryOf("Entities", file.folder), "file:" + name, safeName(name));
    for (const records::EntityData* e : file.entities) {
      plan_.entityPages[e->ID] = names_.file(file.entityDir, safeName(e->Name), ".md");
    }
  }

  // A store with neither files nor folders has no folder pages at all.
  void collectFolders(const RootMap& roots) {
    if (plan_.files.empty() && (!store_.FolderSummaries || store_.FolderSummaries->empty())) {
      return;
    }
    for (size_t r = 0; r < rootNames_.size(); ++r) {
      // Every root gets a top folder, root 0 included, even when no path lies in it.
      plan_.folders[{r, {}}];
      plan_.roots.push_back({r, {}});
    }
    for (const auto& [key, file] : plan_.files) {
      addFolderChain(file.folder);
      plan_.folders[file.folder].files.push_back(key);
    }
    if (!store_.FolderSummaries) return;
    for (const auto& [key, record] : *store_.FolderSummaries) {
      const SourceLocation loc = roots.locate(key);
      const FolderKey folder{loc.root, loc.elements};
      addFolderChain(folder);
      // When two stored folder keys locate to the same folder, the first in key order keeps its
      // summary.
      if (!plan_.folders[folder].summary) plan_.folders[folder].summary = record.get();
    }
  }

  // Makes `folder` and every folder above it known, each listed once by its parent.
  void addFolderChain(const FolderKey& folder) {
    plan_.folders[folder];
    FolderKey child = folder;
    // Once a folder is listed, its parents are too, so the climb stops there. For example,
    // {0,{"a","b"}} adds itself to {0,{"a"}}, and {0,{"a"}} adds itself to root 0's list.
    while (!child.second.empty() && listed_.insert(child).second) {
      FolderKey parent{child.first, {child.second.begin(), child.second.end() - 1}};
      plan_.folders[parent].subfolders.push_back(child);
      child = std::move(parent);
    }
  }

  void placeFolders() {
    for (auto& [key, folder] : plan_.folders) {
      std::sort(folder.subfolders.begin(), folder.subfolders.end());
      // Files sort by page path, which placeFile set before this runs.
      std::sort(folder.files.begin(), folder.files.end(), [this](const auto& a, const auto& b) {
        return plan_.files.at(a).page < plan_.files.at(b).page;
      });
      const std::string& root = rootNames_[key.first];
      folder.label = key.second.empty() ? root : joined(key.second);
      if (severalRoots_ && !key.second.empty()) folder.label = root + "/" + folder.label;
      if (key.second.empty()) {
        // A root folder page sits directly in "Folders" under the root's name; any other folder
        // page lies in its parent's directory.
        folder.page = names_.file("Folders", safeName(root), ".md");
        continue;
      }
      FolderKey parent{key.first, {key.second.begin(), key.second.end() - 1}};
      folder.page = names_.file(directoryOf("Folders", parent), safeName(key.second.back()), ".md");
    }
  }

  const records::ProjectStore& store_;
  VaultPlan plan_;
  NameAllocator names_;
  std::set<FolderKey> listed_; // folders already in their parent's list
  bool severalRoots_ = false;
  std::vector<std::string> rootNames_;
};

} // namespace

const records::EntityData* VaultPlan::entity(int64_t id) const {
  const auto it = byID.find(id);
  return it == byID.end() ? nullptr : it->second;
}

VaultPlan planVault(const records::ProjectStore& store) { return Planner(store).run(); }

} // namespace kestrum::vault
