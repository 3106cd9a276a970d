#include "support/go_interop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace kestrum::testing {

std::optional<std::string> goProgram(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::string> built;
  std::lock_guard lock(mu);
  if (auto it = built.find(name); it != built.end()) return it->second;
  if (runProcess({"sh", "-c", "command -v go"}).exitStatus != 0) return std::nullopt;

  const std::string src = std::string(KESTRUM_SOURCE_DIR) + "/tests/interop/" + name;
  const std::string bin = std::string(KESTRUM_BINARY_DIR) + "/interop/" + name;
  std::filesystem::create_directories(std::filesystem::path(bin).parent_path());
  ProcessOptions opts;
  opts.workingDir = src;
  // The peers use only Go's standard library and, through a go.mod that replaces it with a
  // local folder, the shared tests/interop/records package: nothing is ever downloaded.
  // "auto" builds a peer with a go.mod as a module and one without in GOPATH mode.
  opts.setEnv = {{"GOPROXY", "off"},
                 {"GO111MODULE", "auto"},
                 {"GOCACHE", std::string(KESTRUM_BINARY_DIR) + "/interop/.gocache"}};
  const ProcessResult r = runProcess({"go", "build", "-o", bin, "."}, opts);
  if (r.exitStatus != 0) {
    ADD_FAILURE() << "go build of " << src << " failed:\n" << r.out << r.err;
    return std::nullopt;
  }
  built[name] = bin;
  return bin;
}

} // namespace kestrum::testing
