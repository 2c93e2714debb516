// The decoder on the real vPIC data: known vehicles, agreement with the
// tables over a sample of generated VINs, and memoised against plain decoding.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "vin/vin_service.hpp"
#include "vin/vin_strings.hpp"
#include "vin/vin_test_util.hpp"

namespace tw::vin {
namespace {

using testing::OpenService;
using testing::RealPath;
using testing::RealVins;
using testing::WithCheckDigit;

class RealData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cached = OpenService(RealPath(), true); }
  static void TearDownTestSuite() { cached.reset(); }
  static std::shared_ptr<VinService> cached;
};
std::shared_ptr<VinService> RealData::cached;

TEST_F(RealData, KnownVehicles) {
  struct Case {
    std::string vin;
    const char *make, *model, *year, *body, *trimOrSeries, *errorCode;
  } cases[] = {
      // The check digit of this one is right as printed.
      {"1HGCM82633A004352", "Honda", "Accord", "2003", "Coupe", "EX-V6", "0"},
      {WithCheckDigit("1FTFW1ET0DFC10312"), "Ford", "F-150", "2013", "Pickup", "", "0"},
      {WithCheckDigit("WBA3A5C50CF256651"), "BMW", "328i", "2012", "Sedan/Saloon", "3-Series", "0"},
      {WithCheckDigit("2T1BURHE0JC123456"), "Toyota", "Corolla", "2018", "Sedan/Saloon", "L/LE/SE/XLE/XSE", "0"},
      {WithCheckDigit("1G1ZD5ST0JF123456"), "Chevrolet", "Malibu", "2018", "Sedan/Saloon", "LT (1LT)", "0"},
      {"KNDJP3A50H7123456", "Kia", "Soul", "2017", "Sport Utility Vehicle (SUV)/Multi-Purpose Vehicle (MPV)", "Plus",
       "0"},
      {WithCheckDigit("JN1AZ4EH0DM123456"), "Nissan", "370Z", "2013", "Coupe", "", "0"},
      {WithCheckDigit("5YJ3E1EA0KF317000"), "Tesla", "Model 3", "2019", "Sedan/Saloon", "", "0"},
      // A wrong check digit: code 1, the rest decodes.
      {"5YJ3E1EA7KF317000", "Tesla", "Model 3", "2019", "Sedan/Saloon", "", "1"},
  };
  for (const auto& c : cases) {
    auto r = cached->DecodeVin(c.vin, std::nullopt);
    ASSERT_TRUE(r) << c.vin << ": " << r.error().text();
    const ResultMap& m = r->Results.at(0);
    EXPECT_EQ(m["Make"], c.make) << c.vin;
    EXPECT_EQ(m["Model"], c.model) << c.vin;
    EXPECT_EQ(m["ModelYear"], c.year) << c.vin;
    EXPECT_EQ(m["BodyClass"], c.body) << c.vin;
    if (*c.trimOrSeries) {
      EXPECT_TRUE(m["Trim"] == c.trimOrSeries || m["Series"] == c.trimOrSeries) << c.vin;
    }
    EXPECT_EQ(m["ErrorCode"], c.errorCode) << c.vin;
    EXPECT_EQ(m["VIN"], c.vin);
  }
}

TEST_F(RealData, DriverErrorsOnRealData) {
  auto r = cached->DecodeVin("ZZZAB12C5XY123456", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to lookup WMI ZZZ: WMI code ZZZ not found in database");
  // The caller's year replaces the letter and is checked against it.
  auto given = cached->DecodeVin("1HGCM82633A004352", 2004);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Results.at(0)["ModelYear"], "2004");
}

// Every make the decoder names is one the tables tie to the VIN's WMI, either
// directly or through the decoded model.
TEST_F(RealData, SampleAgreesWithTables) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(RealPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto ids = [&](const char* sql, const std::string& param) {
    std::set<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      if (auto t = sqlite3_column_text(st, 0)) out.insert(reinterpret_cast<const char*>(t));
    sqlite3_finalize(st);
    return out;
  };
  int decoded = 0, withMake = 0, withModel = 0, clean = 0;
  for (const auto& vin : RealVins()) {
    auto r = cached->DecodeVin(vin, std::nullopt);
    if (!r) continue;
    ++decoded;
    const ResultMap& m = r->Results.at(0);
    if (m["ErrorCode"] == "0") ++clean;
    if (!m["Model"].empty()) ++withModel;
    if (m["MakeID"].empty()) continue;
    ++withMake;
    auto allowed = ids("SELECT wm.MakeId FROM \"dbo.Wmi_Make\" wm JOIN \"dbo.Wmi\" w ON w.Id = wm.WmiId WHERE w.Wmi = ?",
                       getVinWMI(vin));
    auto fromModel = ids("SELECT MakeId FROM \"dbo.Make_Model\" WHERE ModelId = ?", m["ModelID"]);
    auto wmiOwn = ids("SELECT MakeId FROM \"dbo.Wmi\" WHERE Wmi = ?", getVinWMI(vin));
    allowed.insert(fromModel.begin(), fromModel.end());
    allowed.insert(wmiOwn.begin(), wmiOwn.end());
    EXPECT_TRUE(allowed.count(m["MakeID"])) << vin << " make " << m["MakeID"];
    auto name = ids("SELECT Name FROM \"dbo.Make\" WHERE Id = ?", m["MakeID"]);
    if (!name.empty()) {
      EXPECT_EQ(m["Make"], *name.begin()) << vin;
    }
    int year = std::stoi(m["ModelYear"]);
    EXPECT_GE(year, 1980) << vin;
    EXPECT_LE(year, currentYear() + 2) << vin;
  }
  sqlite3_close(db);
  EXPECT_GT(decoded, 950);
  EXPECT_GT(withMake, 900);
  EXPECT_GT(withModel, 600);  // some generated VINs hit a year whose patterns name no model
  EXPECT_GT(clean, 350);  // randomly filled positions often break the allowed characters
}

std::string outcome(const Result<VinDecodeResponse>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s = r->SearchCriteria + "\n";
  for (const auto& [k, v] : r->Results.at(0).ToMap()) s += k + "=" + v + "\n";
  return s;
}

// Memoised queries must never change an answer: the whole result maps of a
// large sample agree with the plain decoder, cold and warm, and across threads.
TEST_F(RealData, CachedEqualsPlain) {
  auto plain = OpenService(RealPath(), false);
  auto fresh = OpenService(RealPath(), true);
  auto vins = RealVins();
  std::vector<std::optional<int64_t>> years(vins.size());
  for (size_t i = 0; i < vins.size(); i += 7) years[i] = 2000 + static_cast<int64_t>(i % 25);

  std::vector<std::string> want(vins.size());
  for (size_t i = 0; i < vins.size(); ++i) want[i] = outcome(plain->DecodeVin(vins[i], years[i]));

  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < vins.size(); ++i)
      ASSERT_EQ(outcome(fresh->DecodeVin(vins[i], years[i])), want[i]) << "round " << round << " " << vins[i];
  }
  EXPECT_GT(fresh->QueryCacheStats().entries, 1000u);

  // Two threads, each with its own connection, on one shared service.
  std::vector<std::string> got(vins.size());
  auto work = [&](size_t from) {
    for (size_t i = from; i < vins.size(); i += 2) got[i] = outcome(fresh->DecodeVin(vins[i], years[i]));
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (size_t i = 0; i < vins.size(); ++i) EXPECT_EQ(got[i], want[i]) << vins[i];
}


// A decode answered from the memo alone is the full decode's answer, or none at
// all: a read the memo lacks drops the attempt and loads nothing.
TEST_F(RealData, MemoOnlyDecodeIsTheFullDecodeOrNothing) {
  auto plain = OpenService(RealPath(), false);
  auto fresh = OpenService(RealPath(), true);
  auto vins = RealVins();
  vins.resize(std::min<size_t>(vins.size(), 200));

  EXPECT_FALSE(plain->DecodeFromMemo(vins[0], std::nullopt)) << "no memo, no memo-only decode";
  ASSERT_FALSE(fresh->DecodeFromMemo(vins[0], std::nullopt)) << "an empty memo answers nothing";
  auto before = fresh->QueryCacheStats();
  EXPECT_EQ(before.entries, 0u);
  EXPECT_EQ(before.misses, 0u);
  EXPECT_EQ(before.hits, 0u);

  size_t answeredCold = 0;
  for (size_t i = 0; i < vins.size(); ++i) {
    std::optional<int64_t> year = i % 5 == 0 ? std::optional<int64_t>(2005 + static_cast<int64_t>(i % 15)) : std::nullopt;
    std::string want = outcome(plain->DecodeVin(vins[i], year));
    if (auto cold = fresh->DecodeFromMemo(vins[i], year)) {
      ++answeredCold;  // everything it needed was memoised by earlier VINs
      EXPECT_EQ(outcome(*cold), want) << vins[i];
    }
    auto stats = fresh->QueryCacheStats();
    ASSERT_EQ(outcome(fresh->DecodeVin(vins[i], year)), want) << vins[i];
    auto full = fresh->QueryCacheStats();
    auto warm = fresh->DecodeFromMemo(vins[i], year);
    ASSERT_TRUE(warm) << "a decode just made is memoised: " << vins[i];
    EXPECT_EQ(outcome(*warm), want) << vins[i];
    // The memo-only run read as many memo entries as the full one and loaded none.
    auto after = fresh->QueryCacheStats();
    EXPECT_EQ(after.misses, full.misses) << vins[i];
    EXPECT_EQ(after.entries, full.entries) << vins[i];
    EXPECT_EQ(after.hits - full.hits, (full.hits - stats.hits) + (full.misses - stats.misses)) << vins[i];
  }
  EXPECT_LT(answeredCold, vins.size());
}

}  // namespace
}  // namespace tw::vin
