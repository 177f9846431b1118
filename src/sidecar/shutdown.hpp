#pragma once

#include <signal.h>

// Shutdown: the signal watcher and Sidecar::Stop (state.hpp), which ends the encoder, the ingest
// sockets and every peer, then waits (a second at most, for all of them together) until each
// peer's connection has sent its DTLS close, so viewers see the end at once.
namespace sidecar {

class Sidecar;

// SIGINT and SIGTERM. `main` blocks them before any thread starts so only the watcher sees them.
sigset_t shutdownSignals();

// The shutdown watcher: waits for the first of the two signals, logs "Shutting down...", stops
// the service and ends the process with status 0. Never returns.
[[noreturn]] void watchForShutdown(Sidecar& sidecar);

}  // namespace sidecar
