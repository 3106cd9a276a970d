// The file an archive is written into before it takes the place of the target path, and the
// leftovers of exports that were killed.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrum::vault {

// Refuses a target that exists and is anything but a regular file: a device, a named pipe, a
// directory, a socket or a symbolic link (even one to a regular file). Renaming the archive
// over it would replace a device node or a link with a plain file. Only looks; writes nothing.
Status checkArchiveTarget(const std::string& target);

// A new archive file beside its target, locked (flock) for as long as it is open, so that
// removeStaleArchiveFiles of another process leaves it alone. Where the file system allows it
// the file has no name until Commit: a process killed before then leaves nothing behind.
class ArchiveFile {
public:
  // Checks the target (checkArchiveTarget) and creates the file, with permission bits 0666
  // before the umask. Errors: the refusal, or "open PATH: reason".
  static Result<ArchiveFile> Create(const std::string& target);

  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  ArchiveFile(const ArchiveFile&) = delete;
  ~ArchiveFile();

  int fd() const { return fd_; }
  // The file's name in errors.
  const std::string& name() const { return name_; }

  // Gives the file the permission bits of the regular file it replaces (a new target keeps
  // the creation bits), flushes it, puts it at the target in one rename and flushes the
  // directory. Refuses a target that stopped being a regular file meanwhile. Called once;
  // without it the file is removed when this object goes.
  Status Commit();

private:
  ArchiveFile(int fd, std::string name, std::string target, bool named)
      : fd_(fd), name_(std::move(name)), target_(std::move(target)), named_(named) {}
  Status linkBeside();
  int fd_ = -1;
  std::string name_;
  std::string target_;
  bool named_ = false; // whether name_ is a directory entry that must be removed on failure
};

// Removes the files ".NAME.tmp-" followed by sixteen hex digits beside `target` (NAME: its
// last element) that killed exports left, skipping any that a running export holds locked.
void removeStaleArchiveFiles(const std::string& target);

// Removes the directories `prefix` followed by "." and six characters in the working
// directory that killed exports of earlier versions left as scratch space, skipping any that
// a running process holds locked.
void removeStaleScratchDirs(const std::string& prefix);

} // namespace kestrum::vault
