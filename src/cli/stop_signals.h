// SIGINT and SIGTERM end a run cleanly: the first stops new requests, lets those in flight
// finish for a few seconds, commits the store, logs what was saved and exits with status
// 128 + the signal number (130, 143); a second one exits at once (the last commit stands).
#pragma once

namespace kestrum::cli {

// Blocks both signals in the calling thread and takes them on a thread of its own.
// REQUIRES: called before any other thread starts (threads inherit the blocked set).
void installStopSignals();

} // namespace kestrum::cli
