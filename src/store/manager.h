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
  // removing ".write_test_" there). Creates neither the directory nor the store file.
  static Result<Manager> NewManager(const std::string& path);

  // The path exactly as handed to NewManager.
  const std::string& FilePath() const { return filePath_; }

  // Writes the store to FilePath()+".tmp", flushes it, renames it over FilePath() and flushes
  // the directory: a crash at any moment leaves either the old or the new file.
  Status Save(const ProjectStore& store) const;

  // Reads the store file. Errors: "failed to open store file: …", "failed to decode store: …".
  Result<ProjectStore> Load() const;

 private:
  explicit Manager(std::string path) : filePath_(std::move(path)) {}
  std::string filePath_;
};

}  // namespace kestrum::store
