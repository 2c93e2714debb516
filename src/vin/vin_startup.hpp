// Start-up of VIN decoding: open and validate the vPIC file, build the service
// and its handler, or disable the route in the local desktop mode.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "vin/vin_handler.hpp"
#include "vin/vin_service.hpp"

namespace tw::vin {

inline constexpr const char* kVinDatabasePath = "./data.sqlite";

struct VinStartup {
  bool desktop = false;                   // TARNWICK_DESKTOP_LOCAL_API == "1"
  std::string path = kVinDatabasePath;    // relative to the working directory
  VinHandlerOptions handler;              // fallback switch and NHTSA base URL
  VinServiceOptions service;
  // Called with the service once it is built (the admin metrics read its memo).
  std::function<void(const std::shared_ptr<VinService>&)> onService;
};

// Opens, checks and validates the database and builds the handler, logging the
// start-up lines. Returns nullptr when desktop mode disables the route; the
// error's text is the whole fatal line ("VIN decoder database initialization
// failed: ...").
Result<std::shared_ptr<VinHandler>> InitVinDecoder(const VinStartup& opt, WorkerPool& pool, net::HttpClient* client);

}  // namespace tw::vin
