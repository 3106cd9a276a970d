// A fresh directory per test, removed when the test passes and kept (its path printed) when
// it fails, so a failure can be inspected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::testing {

class ScopedTempDir {
public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/relative as a string.
  std::string file(std::string_view relative) const;
  // Writes `content` to path()/relative, creating parent directories. Returns the full path.
  std::string write(std::string_view relative, std::string_view content) const;

private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

} // namespace kestrum::testing
