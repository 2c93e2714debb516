/*
 * Brings VIN decoding up in a fixed order: find the file, open it, validate it, build the service,
 * then the handler. In desktop mode a missing file or failed validation gives a null handler and a
 * log line; other failures become an error.
 */
#include "vin/vin_startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tw::vin {

Result<std::shared_ptr<VinHandler>> InitVinDecoder(const VinStartup& opt, WorkerPool& pool, net::HttpClient* client) {
  auto fatal = [](const Error& e) { return Fail(e.Wrap("VIN decoder database initialization failed")); };

  std::string shown = opt.path;
  {
    // The absolute path is only for the log; if it can't be formed, the path is shown as
    // configured.
    std::error_code ec;
    auto abs = std::filesystem::absolute(opt.path, ec);
    if (!ec) shown = abs.lexically_normal().string();
  }

  struct stat st {};
  // Only a missing file is settled here; other stat errors are left for Open to meet.
  if (::stat(opt.path.c_str(), &st) != 0 && errno == ENOENT) {
    if (opt.desktop) {
      Logf("VIN decoder route disabled: database file does not exist at {}", shown);
      return std::shared_ptr<VinHandler>();
    }
    return fatal(Error(fmt::format("stat {}: no such file or directory", opt.path)));
  }

  auto db = VinDatabase::Open(opt.path);
  if (!db) return fatal(db.error());

  if (auto st = ValidateDatabase(**db); !st) {
    db->reset();
    if (opt.desktop) {
      Logf("VIN decoder route disabled: database validation failed for {}: {}", shown, st.error().text());
      return std::shared_ptr<VinHandler>();
    }
    return fatal(st.error());
  }
  Logf("Database validated successfully: {}", shown);
  auto service = VinService::New(std::move(*db), opt.service);
  // Must run before the service pointer is moved into the handler.
  if (opt.onService) opt.onService(service);
  return std::make_shared<VinHandler>(std::move(service), pool, client, opt.handler);
}

}  // namespace tw::vin
