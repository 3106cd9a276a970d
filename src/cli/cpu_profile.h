// The optional CPU profile of a run, written to "cpu.prof" in the working directory.
#pragma once

#include "base/error.h"

namespace kestrum::cli {

// Creates (or truncates) "cpu.prof" with permission bits 0666 before the umask and starts
// profiling into it. Errors: "could not create CPU profile: …", "could not start CPU
// profile: …".
Status startCPUProfile();
// Stops profiling and flushes the file. Does nothing when no profile was started.
void stopCPUProfile();

} // namespace kestrum::cli
