/*
 * Turns SQL text or a packed archive into SQLite files on disk and hands back their paths, which
 * OpenService then opens as a service. Databases built from SQL go to a scratch folder named after
 * the process id. The fixture and archive paths are function-local statics, so the work happens on
 * first use. Input paths are relative, so tests must run from the folder holding tests/ and data/.
 * Failures surface as exceptions.
 */
#include "vin/vin_test_util.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "vin/vin_check.hpp"

namespace tw::vin::testing {

namespace fs = std::filesystem;

namespace {

fs::path scratchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("tw-vin-test-{}", ::getpid());
    fs::create_directories(d);
    // Registered before dir is fully constructed, so it runs after dir is destroyed; the path is
    // therefore built again here.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / fmt::format("tw-vin-test-{}", ::getpid()), ec);
    });
    return d;
  }();
  return dir;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string BuildDatabase(std::string_view sql) {
  // Gives each call its own file name, even across threads.
  static std::atomic<int> n{0};
  fs::path p = scratchDir() / fmt::format("db-{}.sqlite", n++);
  sqlite3* db = nullptr;
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + p.string());
  char* err = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("fixture SQL failed: " + msg);
  }
  sqlite3_close(db);
  return p.string();
}

const std::string& FixturePath() {
  static const std::string path = BuildDatabase(readFile("tests/fixtures/vin/fixture.sql"));
  return path;
}

const std::string& RealPath() {
  static const std::string path = [] {
    fs::path gz = "data/vpic.sqlite.gz";
    auto size = fs::file_size(gz);
    auto mtime = fs::last_write_time(gz).time_since_epoch().count();
    fs::path dir = fs::temp_directory_path() / "tw-vin-test-data";
    fs::create_directories(dir);
    fs::path out = dir / fmt::format("vpic-{}-{}.sqlite", size, mtime);
    if (!fs::exists(out)) {
      // Unpacking under a per-process name and renaming at the end keeps parallel runs from
      // opening a half-written file.
      fs::path tmp = dir / fmt::format("vpic-{}.partial", ::getpid());
      std::string cmd = fmt::format("gunzip -c '{}' > '{}'", gz.string(), tmp.string());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gunzip failed");
      fs::rename(tmp, out);
    }
    return out.string();
  }();
  return path;
}

std::vector<std::string> RealVins() {
  std::istringstream in(readFile("tests/fixtures/vin/real_vins.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::shared_ptr<VinService> OpenService(const std::string& path, bool cached) {
  auto db = VinDatabase::Open(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().text());
  VinServiceOptions opt;
  opt.cacheQueries = cached;
  return VinService::New(*db, opt);
}

std::string WithCheckDigit(std::string vin, bool lightVehicle) {
  // Overwrites the old character first so it cannot affect the result; vin needs at least nine
  // characters.
  vin[8] = '0';
  vin[8] = calculateCheckDigit(vin, lightVehicle);
  return vin;
}

}  // namespace tw::vin::testing
