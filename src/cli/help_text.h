#pragma once

namespace kestrum::cli {

// Printed on standard output for -h / -help / --help.
extern const char* const kHelpText;

} // namespace kestrum::cli
