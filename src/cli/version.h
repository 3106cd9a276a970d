/*
 * Defines the program's version string as a compile-time constant.
 */
#pragma once

namespace kestrum::cli {

inline constexpr const char* kVersion = "v1.1";

} // namespace kestrum::cli
