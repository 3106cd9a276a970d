#include "vault/export_obsidian.h"

#include <fmt/format.h>

#include "base/path.h"
#include "vault/fs_ops.h"
#include "vault/pages.h"
#include "vault/vault_paths.h"
#include "vault/vault_plan.h"

namespace kestrum::vault {
namespace {

class VaultWriter {
public:
  VaultWriter(const records::ProjectStore& store, std::string dir)
      : store_(store), dir_(std::move(dir)) {}

  Status run() {
    if (Status s = removeTree(dir_); !s.ok()) {
      return Error::wrap(fmt::format("failed to clear output directory {}", dir_), s.error());
    }
    if (Status s = makeDirs(dir_); !s.ok()) {
      return Error::wrap(fmt::format("failed to create output directory {}", dir_), s.error());
    }
    const VaultPlan plan = planVault(store_);
    const std::string project(kProjectPage);
    if (Status s = writePage(project, projectPage(store_.Analysis, plan)); !s.ok()) return s;
    for (const auto& [path, file] : plan.files) {
      for (const records::EntityData* entity : file.entities) {
        const std::string& page = plan.entityPages.at(entity->ID);
        if (Status s = write(page, "failed to create entity dir", entityPage(*entity, plan));
            !s.ok()) {
          return s;
        }
      }
    }
    for (const auto& [path, file] : plan.files) {
      if (Status s = write(file.page, "failed to create file dir", filePage(file, plan)); !s.ok())
        return s;
    }
    for (const auto& [key, folder] : plan.folders) {
      if (Status s =
              write(folder.page, "failed to create folder dir", folderPage(key, folder, plan));
          !s.ok()) {
        return s;
      }
    }
    return {};
  }

private:
  // Writes the page `rel` after making its directory.
  Status write(const std::string& rel, std::string_view context, const std::string& content) {
    if (Status s = checkInside(rel); !s.ok()) return s;
    const std::string full = base::joinPath({dir_, base::dirPart(rel)});
    if (Status s = makeDirs(full); !s.ok()) {
      return Error::wrap(fmt::format("{} {}", context, full), s.error());
    }
    return writePage(rel, content);
  }

  Status writePage(const std::string& rel, const std::string& content) {
    if (Status s = checkInside(rel); !s.ok()) return s;
    return writeWholeFile(base::joinPath({dir_, rel}), content);
  }

  // Page names are planned so that none climbs out, but nothing may ever be written outside
  // the vault directory, whatever the store holds.
  Status checkInside(const std::string& rel) const {
    if (insideVault(base::cleanPath(rel))) return {};
    return Error(fmt::format("refusing to write {}/{}: outside the vault directory", dir_, rel));
  }

  const records::ProjectStore& store_;
  const std::string dir_;
};

} // namespace

Status ExportObsidian(const records::ProjectStore& store, const std::string& vaultDir) {
  return VaultWriter(store, vaultDir).run();
}

} // namespace kestrum::vault
