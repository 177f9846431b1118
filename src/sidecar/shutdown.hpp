#pragma once

#include <signal.h>

// Shutdown: the signal watcher and Sidecar::Stop (state.hpp), which ends the encoder, the ingest
// sockets and every peer.
namespace sidecar {

class Sidecar;

// SIGINT and SIGTERM. `main` blocks them before any thread starts so only the watcher sees them.
sigset_t shutdownSignals();

// The shutdown watcher: waits for the first of the two signals, logs "Shutting down...", stops
// the service and ends the process with status 0. Never returns.
[[noreturn]] void watchForShutdown(Sidecar& sidecar);

}  // namespace sidecar
