// The keeper of the store file: checks that the path can be written, saves the whole store
// atomically and loads it back.
#pragma once

#include <string>

#include "base/error.h"
#include "records/records.h"

namespace kestrum::store {

// A save whose bytes are all in a new temporary file beside the store, not yet flushed to
// disk nor renamed into place. Finish completes it; a PendingSave dropped unfinished removes
// its temporary file and leaves the store file as it was.
class PendingSave {
public:
  PendingSave(PendingSave&& other) noexcept;
  PendingSave& operator=(PendingSave&&) = delete;
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  ~PendingSave();

  // Gives the temporary file the permission bits of the store file it replaces (a new store
  // keeps the creation bits), flushes it, renames it over the store file and flushes the
  // directory. Errors: "failed to set store file mode: …", "failed to sync store file: …", "failed
  // to close store file: …", "failed to rename store file: …", "failed to sync store directory: …".
  // Called at most once.
  Status Finish();

private:
  friend class Manager;
  PendingSave(int fd, std::string tmp, std::string target, std::string dir)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)), dir_(std::move(dir)) {}
  Error abandon(const char* context, const Error& cause);
  int fd_;
  std::string tmp_; // empty once finished or abandoned
  std::string target_;
  std::string dir_;
};

class Manager {
public:
  // Checks that the file's directory exists, is a directory and is writable (by creating and
  // removing a uniquely named ".write_test_…" file there), and that the path names a regular
  // file or nothing. A path that is a symbolic link is followed here, once: the store is then
  // read and written at the link's target, so the link keeps pointing at the store. Creates
  // neither the directory nor the store file. An empty path is refused.
  static Result<Manager> NewManager(const std::string& path);

  // The path exactly as handed to NewManager.
  const std::string& FilePath() const { return filePath_; }
  // The file that is read and replaced: FilePath(), or where its links led at NewManager.
  const std::string& TargetPath() const { return target_; }

  // Writes the store to a new, uniquely named temporary file beside TargetPath() (never
  // following or truncating anything already there), flushes it, renames it over
  // TargetPath() and flushes the directory: a crash at any moment leaves either the old or
  // the new file, and at most a stale temporary file.
  Status Save(const records::ProjectStore& store) const;

  // Save's first half: the store's whole encoding written to a new temporary file (into the
  // page cache; the disk is waited for in Finish). `store` may change again as soon as this
  // returns, so a caller that serialises access to the store needs to hold its lock only
  // for this half. Errors: "failed to create store file: …", "failed to encode store: …".
  // Two saves of one store must be finished in the order they were written, or the older
  // lands last.
  Result<PendingSave> Write(const records::ProjectStore& store) const;

  // Reads the store file. Errors: "failed to open store file: …" (code kNotFound when there
  // is none, else kIo), "failed to decode store: …" (kIo when it could not be read whole,
  // kCorrupt when what was read is no store).
  Result<records::ProjectStore> Load() const;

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
