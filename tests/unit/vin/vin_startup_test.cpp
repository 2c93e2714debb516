/*
 * Runs decoder startup against a missing file, a database without the required tables and a valid
 * one, each in desktop and non-desktop mode. The start() helper calls InitVinDecoder and gathers
 * its result and log into an Outcome for the tests to compare. With an unusable database, desktop
 * mode still succeeds but logs the reason and yields no handler, while the other mode returns an
 * error.
 */
#include "vin/vin_startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/worker_pool.hpp"
#include "vin/vin_test_util.hpp"

namespace tw::vin {
namespace {

// ok with handler false means startup went on with the route disabled; error is filled only when
// ok is false.
struct Outcome {
  bool ok = false;
  bool handler = false;
  std::string error;
  std::string log;
};

Outcome start(const std::string& path, bool desktop) {
  WorkerPool pool(1);
  VinStartup opt;
  opt.desktop = desktop;
  opt.path = path;
  ::testing::internal::CaptureStderr();
  auto r = InitVinDecoder(opt, pool, nullptr);
  Outcome o;
  // Ends the capture; gtest allows one stderr capture at a time, so a second start() depends on
  // this.
  o.log = ::testing::internal::GetCapturedStderr();
  o.ok = r.has_value();
  if (r) o.handler = *r != nullptr;
  else o.error = r.error().text();
  return o;
}

TEST(VinStartup, MissingFile) {
  // The log names the absolute path without "./", while the error below keeps the path as given.
  std::string abs = (std::filesystem::current_path() / "no-such-vpic.sqlite").string();
  auto desk = start("./no-such-vpic.sqlite", true);
  EXPECT_TRUE(desk.ok);
  EXPECT_FALSE(desk.handler);
  EXPECT_NE(desk.log.find("VIN decoder route disabled: database file does not exist at " + abs + "\n"),
            std::string::npos)
      << desk.log;

  auto full = start("./no-such-vpic.sqlite", false);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error,
            "VIN decoder database initialization failed: stat ./no-such-vpic.sqlite: no such file or directory");
}

TEST(VinStartup, InvalidDatabase) {
  // A well-formed database, so it opens and the failure comes from the table check.
  std::string path = testing::BuildDatabase("CREATE TABLE t(x);");
  auto desk = start(path, true);
  EXPECT_TRUE(desk.ok);
  EXPECT_FALSE(desk.handler);
  EXPECT_NE(desk.log.find("VIN decoder route disabled: database validation failed for " + path +
                          ": required table dbo.Wmi does not exist in database\n"),
            std::string::npos)
      << desk.log;

  auto full = start(path, false);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error,
            "VIN decoder database initialization failed: required table dbo.Wmi does not exist in database");
}

TEST(VinStartup, ValidDatabase) {
  for (bool desktop : {false, true}) {
    auto o = start(testing::FixturePath(), desktop);
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.handler);
    EXPECT_NE(o.log.find("Database validated successfully: " + testing::FixturePath() + "\n"), std::string::npos)
        << o.log;
  }
}

}  // namespace
}  // namespace tw::vin
