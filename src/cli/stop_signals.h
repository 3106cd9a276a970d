// SIGINT and SIGTERM end a run cleanly: the first stops new requests and lets those in flight
// finish for a few seconds; then a documentation run commits the store with every answer
// received (abandoning the requests still in flight), prints its outcome line, logs what was
// saved and exits with status 128 + the signal number (130, 143). A regeneration whose request
// finishes in time saves it and ends as usual; one that does not exits with that status. A
// second signal exits at once (the last commit stands).
#pragma once

namespace kestrum::cli {

// Blocks both signals in the calling thread and takes them on a thread of its own.
// REQUIRES: called before any other thread starts (threads inherit the blocked set).
void installStopSignals();

} // namespace kestrum::cli
