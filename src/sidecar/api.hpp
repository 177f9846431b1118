#pragma once

#include "http/router.hpp"

namespace sidecar {

class Sidecar;

// Registers the control routes on `router`, each bound to `sidecar`.
void registerRoutes(http::Router& router, Sidecar& sidecar);

}  // namespace sidecar
