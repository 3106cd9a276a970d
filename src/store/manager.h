// The keeper of the store file: checks that the path can be written, saves the whole store
// atomically and loads it back.
#pragma once

#include <string>

#include "base/error.h"
#include "store/records.h"

namespace kestrum::store {

class Manager {
public:
  // Checks that the file's directory exists, is a directory and is writable (by creating and
  // removing a uniquely named ".write_test_…" file there), and that the path names a regular
  // file or nothing. A path that is a symbolic link is followed here, once: the store is then
  // read and written at the link's target, so the link keeps pointing at the store. Creates
  // neither the directory nor the store file.
  static Result<Manager> NewManager(const std::string& path);

  // The path exactly as handed to NewManager.
  const std::string& FilePath() const { return filePath_; }
  // The file that is read and replaced: FilePath(), or where its links led at NewManager.
  const std::string& TargetPath() const { return target_; }

  // Writes the store to a new, uniquely named temporary file beside TargetPath() (never
  // following or truncating anything already there), flushes it, renames it over
  // TargetPath() and flushes the directory: a crash at any moment leaves either the old or
  // the new file, and at most a stale temporary file.
  Status Save(const ProjectStore& store) const;

  // Reads the store file. Errors: "failed to open store file: …", "failed to decode store: …".
  Result<ProjectStore> Load() const;

  // Renames the store file to the first free name of TargetPath() followed by ".unreadable",
  // ".unreadable.1", ".unreadable.2", …, never replacing an earlier copy, and returns that
  // name. A missing store file is no error: the result is then empty.
  Result<std::string> MoveAside() const;

  // Removes the temporary files that killed saves and probes left beside the store.
  // REQUIRES: no other process saves this store (the exclusive store lock is held).
  void RemoveStaleTemporaries() const;

private:
  Manager(std::string path, std::string target, std::string dir)
      : filePath_(std::move(path)), target_(std::move(target)), dir_(std::move(dir)) {}
  std::string filePath_;
  std::string target_;
  std::string dir_; // the directory of target_
};

} // namespace kestrum::store
