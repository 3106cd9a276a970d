// Go peers for differential and interop tests. Each program is tests/interop/<name>/main.go,
// built once per build tree into <build>/interop/<name>. Tests skip with a clear message
// only when the Go toolchain is missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrum::testing {

// Path of the built program, or nullopt when `go` is not on PATH. A build failure fails the
// calling test.
std::optional<std::string> goProgram(const std::string& name);

// Skips the current test when Go is missing; otherwise yields the program path.
#define KESTRUM_GO_PROGRAM_OR_SKIP(var, name)                                                      \
  std::string var;                                                                                 \
  do {                                                                                             \
    auto found_ = ::kestrum::testing::goProgram(name);                                             \
    if (!found_) GTEST_SKIP() << "go toolchain not found on PATH";                                 \
    var = *found_;                                                                                 \
  } while (0)

} // namespace kestrum::testing
