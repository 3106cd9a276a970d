#include "vault/export_obsidian.h"

#include <fmt/format.h>

#include "base/path.h"
#include "vault/fs_ops.h"
#include "vault/pages.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {
namespace {

class VaultWriter {
public:
  VaultWriter(const store::ProjectStore& store, std::string dir)
      : store_(store), dir_(std::move(dir)), layout_(store.ProjectRoot) {}

  Status run() {
    if (Status s = removeTree(dir_); !s.ok()) {
      return Error::wrap(fmt::format("failed to clear output directory {}", dir_), s.error());
    }
    if (Status s = makeDirs(dir_); !s.ok()) {
      return Error::wrap(fmt::format("failed to create output directory {}", dir_), s.error());
    }
    const VaultIndex index = buildVaultIndex(store_, layout_);
    if (Status s = writePage("Project_Kestrumation.md", projectPage(store_.Analysis)); !s.ok()) {
      return s;
    }
    if (Status s = writeEntities(index); !s.ok()) return s;
    if (Status s = writeFiles(index); !s.ok()) return s;
    return writeFolders(index);
  }

private:
  Status writeEntities(const VaultIndex& index) {
    if (!store_.Entities) return {};
    for (const auto& [id, entity] : *store_.Entities) {
      if (!entity) continue;
      const std::string page = layout_.entityPage(*entity);
      if (Status s = checkInside(page); !s.ok()) return s;
      const std::string dir = layout_.entityDir(entity->Metadata.Filepath);
      if (Status s = makeDir(dir, "failed to create entity dir"); !s.ok()) return s;
      if (Status s = writePage(page, entityPage(*entity, layout_, index)); !s.ok()) return s;
    }
    return {};
  }

  Status writeFiles(const VaultIndex& index) {
    if (!store_.FileSummaries) return {};
    for (const auto& [key, record] : *store_.FileSummaries) {
      if (!record || record->Summary.empty()) continue;
      const std::string page = layout_.filePage(key);
      if (Status s = checkInside(page); !s.ok()) return s;
      if (Status s = makeDir(base::dirPart(page), "failed to create file dir"); !s.ok()) return s;
      if (Status s = writePage(page, filePage(key, *record, layout_, index)); !s.ok()) return s;
    }
    return {};
  }

  Status writeFolders(const VaultIndex& index) {
    if (!store_.FolderSummaries) return {};
    for (const auto& [key, record] : *store_.FolderSummaries) {
      if (!record || record->Summary.empty()) continue;
      const std::string page = layout_.folderPage(key);
      if (Status s = checkInside(page); !s.ok()) return s;
      if (Status s = makeDir(base::dirPart(page), "failed to create folder dir"); !s.ok()) {
        return s;
      }
      if (Status s = writePage(page, folderPage(key, *record, store_.ProjectRoot, layout_, index));
          !s.ok()) {
        return s;
      }
    }
    return {};
  }

  // `rel` is a cleaned path inside the vault.
  Status makeDir(const std::string& rel, std::string_view context) {
    if (Status s = checkInside(rel); !s.ok()) return s;
    const std::string full = base::joinPath({dir_, rel});
    if (Status s = makeDirs(full); !s.ok()) {
      return Error::wrap(fmt::format("{} {}", context, full), s.error());
    }
    return {};
  }

  Status writePage(const std::string& rel, const std::string& content) {
    if (Status s = checkInside(rel); !s.ok()) return s;
    return writeWholeFile(base::joinPath({dir_, rel}), content);
  }

  // Store paths can climb with "..": nothing may be written outside the vault directory. A
  // page is checked before its directory is made, so the refusal names the page.
  Status checkInside(const std::string& rel) const {
    if (insideVault(rel)) return {};
    return Error(fmt::format("refusing to write {}/{}: outside the vault directory", dir_, rel));
  }

  const store::ProjectStore& store_;
  const std::string dir_;
  const VaultLayout layout_;
};

} // namespace

Status ExportObsidian(const store::ProjectStore& store, const std::string& vaultDir) {
  return VaultWriter(store, vaultDir).run();
}

} // namespace kestrum::vault
