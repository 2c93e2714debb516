// The decoder against the hand-made fixture database.
#include "vin/vin_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "vin/vin_check.hpp"
#include "vin/vin_pass.hpp"
#include "vin/vin_strings.hpp"
#include "vin/vin_test_util.hpp"
#include "core/text.hpp"

namespace tw::vin {
namespace {

using testing::BuildDatabase;
using testing::FixturePath;
using testing::OpenService;
using testing::WithCheckDigit;

std::string with(std::string vin, int pos, char c) {
  vin[static_cast<size_t>(pos - 1)] = c;
  return vin;
}

// The reference VIN of the fixture: a TST car of 2016 with key ABCDE|G1998456.
const std::string kVin = WithCheckDigit("TSTABCDE0G1998456");

class FixtureTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();  // the fixture's nameless element is logged at every load
    svc = OpenService(FixturePath(), GetParam());
    ::testing::internal::GetCapturedStderr();
    db = VinDatabase::Open(FixturePath()).value();
    q = std::make_unique<VinQueries>(*db, GetParam(), std::size_t{1} << 20);
    layout = std::make_unique<ResultLayout>(svc->Catalog().elements);
  }
  ResultMap decode(const std::string& vin, std::optional<int64_t> year = std::nullopt) {
    auto r = svc->DecodeVin(vin, year);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return {};
    EXPECT_EQ(r->Results.size(), 1u);
    return r->Results.at(0);
  }
  std::shared_ptr<VinService> svc;
  // The decoder's steps on their own, over the same file.
  std::shared_ptr<VinDatabase> db;
  std::unique_ptr<VinQueries> q;
  std::unique_ptr<ResultLayout> layout;
};

TEST_P(FixtureTest, DecodesEverySource) {
  ResultMap m = decode(kVin);
  const std::map<std::string, std::string> want = {
      {"Model", "Roadster"},            // pattern, looked up in dbo.Model
      {"ModelID", "300"},
      {"Make", "TESTMAKE"},             // from the model through dbo.Make_Model
      {"MakeID", "20"},
      {"BodyClass", "Coupe"},
      {"EngineModel", "EM1"},
      {"FuelTypePrimary", "Gasoline"},  // implied by the engine model
      {"EngineCylinders", "4"},         // the pattern beats the engine model's 6
      {"DisplacementCC", "1998"},       // digits under the key's "#" marks
      {"DisplacementCI", "121.93"},     // conversions of it
      {"DisplacementL", "2.00"},
      {"Series", "SeriesShort"},        // fewest fixed characters, then lowest pattern id
      {"Trim", "Trim2016"},             // the later schema wins
      {"Trim2", ""},                    // schema 3 is for 2019 only
      {"Note", "spec note"},            // the last of the multi-value items
      {"TransmissionStyle", "Manual"},  // from the specification schema
      {"DriveType", "FWD"},             // default of the vehicle type
      {"VehicleType", "PASSENGER CAR"},
      {"Manufacturer", "Test Motors"},
      {"ManufacturerId", "10"},
      {"ModelYear", "2016"},
      {"DestinationMarket", "7"},       // lookup table missing: the raw value
      {"Doors", "2"},                   // invalid lookup table name: the raw value
      {"SuggestedVIN", ""},
      {"PossibleValues", ""},
      {"VIN", kVin},
      {"ErrorCode", "0"},
      {"ErrorText", "0 - VIN decoded clean. Check Digit (9th position) is correct"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(m[k], v) << k;
  EXPECT_EQ(m.count("Nameless"), 0u);           // element without a name is not loaded
  EXPECT_EQ(m.count("VehicleDescriptor"), 0u);  // element without a code
  // Every coded element plus the three extra keys and VIN.
  EXPECT_EQ(m.size(), 24u + 3u + 1u);
}

TEST_P(FixtureTest, ResponseEnvelope) {
  auto r = svc->DecodeVin("  " + text::ToUpperAscii(kVin) + "\t", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count, 1);
  EXPECT_EQ(r->SearchCriteria, "VIN(s): " + kVin);
  EXPECT_EQ(r->Message.substr(0, 31), "Results returned successfully. ");
  std::string lower = kVin;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  auto l = svc->DecodeVin(" " + lower + " ", std::nullopt);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Results, r->Results);
}

TEST_P(FixtureTest, DriverErrors) {
  struct Case {
    std::string vin;
    std::optional<int64_t> year;
    std::string error;
  } cases[] = {
      {"TSTABCDE0G199845", std::nullopt, "VIN must be 17 characters"},
      {"TSTABCDE0G19984567", std::nullopt, "VIN must be 17 characters"},
      {"", std::nullopt, "VIN must be 17 characters"},
      {std::string(1 << 20, 'A'), std::nullopt, "VIN must be 17 characters"},
      {"XXXABCDE0G1998456", std::nullopt,
       "failed to lookup WMI XXX: WMI code XXX not found in database"},
      {"XX9ABCDE0G1998456", std::nullopt,
       "failed to lookup WMI XX9998: WMI code XX9998 not found in database"},
      {WithCheckDigit("TSTABCDE0Z1998456"), std::nullopt, "unable to determine model year"},
      {kVin, 1899, "no decoding results"},
      {kVin, 2999, "no decoding results"},
      {kVin, 0, "no decoding results"},
  };
  for (const auto& c : cases) {
    auto r = svc->DecodeVin(c.vin, c.year);
    ASSERT_FALSE(r) << c.vin.substr(0, 40);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_P(FixtureTest, KnownAndGivenYears) {
  // Descriptor TSTABCDE*H1 has the known year 2016: it beats both the letter
  // (2017) and the caller's year, and the differing caller's year adds code 12.
  std::string h = WithCheckDigit(with(kVin, 10, 'H'));
  ResultMap known = decode(h, 2017);
  EXPECT_EQ(known["ModelYear"], "2016");
  EXPECT_EQ(known["ErrorCode"], "0,12");
  EXPECT_EQ(known["ErrorText"],
            "0 - VIN decoded clean. Check Digit (9th position) is correct; "
            "12 - Model year entered is different from the model year in the VIN");
  EXPECT_EQ(decode(h)["ErrorCode"], "0");
  EXPECT_EQ(decode(h, 2016)["ErrorCode"], "0");

  // A known year before 1980 is ignored: the letter J gives 2018.
  EXPECT_EQ(decode(WithCheckDigit(with(kVin, 10, 'J')))["ModelYear"], "2018");

  // The caller's year replaces the letter when nothing is known.
  ResultMap given = decode(kVin, 2018);
  EXPECT_EQ(given["ModelYear"], "2018");
  EXPECT_EQ(given["ErrorCode"], "0");
  EXPECT_EQ(given["Trim"], "Trim2016");
}

TEST_P(FixtureTest, WmiWithIdZero) {
  ::testing::internal::CaptureStderr();
  ResultMap m = decode(WithCheckDigit("ZROABCDE0G1998456"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("decode pass 1 failed: wmi not found"), std::string::npos) << log;
  EXPECT_EQ(m["ErrorCode"], "7");
  EXPECT_EQ(m["ErrorText"], "7 - Manufacturer is not registered with NHTSA for sale or importation in the U.S.");
  EXPECT_EQ(m["Make"], "");
  EXPECT_EQ(m["ModelYear"], "");
}

TEST_P(FixtureTest, MakeResolution) {
  // No model: one make in dbo.Wmi_Make wins over the WMI's own make; with
  // several, the WMI's make; without that, none.
  EXPECT_EQ(decode(WithCheckDigit("WM1AAAAK0G1111111"))["Make"], "ONLYMAKE");
  EXPECT_EQ(decode(WithCheckDigit("WM2AAAAK0G1111111"))["Make"], "WMIMAKE");
  ResultMap none = decode(WithCheckDigit("WM3AAAAK0G1111111"));
  EXPECT_EQ(none["Make"], "");
  EXPECT_EQ(none["MakeID"], "");
}

TEST_P(FixtureTest, RankingOfTwoPasses) {
  // Buses are not light vehicles: M gives 2021 and 1991. BUS decodes more
  // weighted elements in 1991; BUT decodes the same in both, so 2021 wins.
  ResultMap bus = decode(WithCheckDigit("BUSAAAAA0M1111111", false));
  EXPECT_EQ(bus["ModelYear"], "1991");
  EXPECT_EQ(bus["Model"], "Hauler");
  EXPECT_EQ(bus["Make"], "OTHERMAKE");
  EXPECT_EQ(bus["BodyClass"], "Sedan");
  EXPECT_EQ(bus["DriveType"], "AWD");
  ResultMap but = decode(WithCheckDigit("BUTAAAAA0M1111111", false));
  EXPECT_EQ(but["ModelYear"], "2021");
  EXPECT_EQ(but["Model"], "Hauler Classic");
}

TEST_P(FixtureTest, CorrectionCodes) {
  // dbo.WMIYearValidChars for TST 2016: position 4 A; 5 B or X; 6 C or L (equal values); 11 1.
  struct Case {
    std::string vin;
    const char* codes;
  } cases[] = {
      {kVin, "0"},
      {WithCheckDigit(with(kVin, 4, 'B')), "2"},
      {with(kVin, 5, 'Y'), "1,3"},
      {with(kVin, 6, 'Z'), "1,4"},
      {WithCheckDigit(with(with(kVin, 4, 'B'), 6, 'Z')), "5"},
      {with(kVin, 9, kVin[8] == '1' ? '2' : '1'), "1"},
      {WithCheckDigit(with(kVin, 12, 'A')), "0"},  // position 12 is not restricted
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.vin)["ErrorCode"], c.codes) << c.vin;

  WmiInfo tst{100, 10, 20, 2, std::nullopt};
  auto d3 = DetectVinErrors(*q, svc->Catalog(), with(kVin, 5, 'Y'), 2016, tst);
  EXPECT_EQ(d3.codeText, " 1 3 ");
  EXPECT_EQ(d3.codes, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(d3.correctedVin, kVin);
  ASSERT_EQ(d3.messages.size(), 2u);
  auto d2 = DetectVinErrors(*q, svc->Catalog(), WithCheckDigit(with(kVin, 4, 'B')), 2016, tst);
  EXPECT_EQ(d2.correctedVin.substr(0, 4), "TSTA");

  // In 2017 the characters come from the pattern keys of the year's schemas.
  auto sorted = [](std::string s) {
    std::sort(s.begin(), s.end());
    return s;
  };
  auto keys = *q->ValidChars("TST", 2017);
  EXPECT_EQ(sorted(keys[4]), sorted(std::string(kValidVinChars)));  // "*" in some key
  EXPECT_EQ(keys[11], "0123456789");                              // only "#" reaches position 11
  EXPECT_EQ(keys.count(9), 0u);
  auto table = *q->ValidChars("TST", 2016);
  EXPECT_EQ(table, (ValidCharMap{{4, "A"}, {5, "BX"}, {6, "CL"}, {11, "1"}}));
  EXPECT_TRUE(q->ValidChars("NOPE", 2016)->empty());
}

TEST_P(FixtureTest, Lookups) {
  EXPECT_EQ(LookupValue(*q, "Make", "20").value(), "TESTMAKE");
  EXPECT_EQ(LookupValue(*q, "Make", "474").value(), "474");
  EXPECT_EQ(LookupValue(*q, "", "474").value(), "474");
  EXPECT_EQ(LookupValue(*q, "NoSuchTable", "1").value(), "1");
  auto bad = LookupValue(*q, "Make\" WHERE 1=1 --", "20");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid table name");

  std::vector<DecodingItem> items(1);
  items[0].ElementID = 26;
  items[0].AttributeID = "474";
  items[0].Value = "XXX";
  ResultMap m = BuildFlatResponse(*layout, *q, kVin, items, {1, 1, 3, 42, 11}).Results.at(0);
  EXPECT_EQ(m["Make"], "474");
  EXPECT_EQ(m["MakeID"], "474");
  EXPECT_EQ(m["ErrorCode"], "1,3,42,11");
  EXPECT_EQ(m["ErrorText"],
            "1 - Check Digit (9th position) does not calculate properly; "
            "3 - VIN corrected, error in one position only (indicated by ! in Suggested VIN); 42 - 42; "
            "11 - Incorrect Model Year, decoded data may not be accurate");
}

TEST_P(FixtureTest, ErrorWeights) {
  EXPECT_EQ(ErrorWeight(*q, {}), 0);
  EXPECT_EQ(ErrorWeight(*q, {0}), 100);
  EXPECT_EQ(ErrorWeight(*q, {1, 3}), 35);
  EXPECT_EQ(ErrorWeight(*q, {1, 1}), 20);  // IN counts a code once
  EXPECT_EQ(ErrorWeight(*q, {42}), 0);
}

INSTANTIATE_TEST_SUITE_P(CachedAndPlain, FixtureTest, ::testing::Bool());

TEST(VinServiceCaches, LoadAndMessages) {
  ::testing::internal::CaptureStderr();
  auto svc = OpenService(FixturePath());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error scanning element: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Error scanning conversion"), std::string::npos) << log;
  EXPECT_EQ(svc->Catalog().ErrorText(5), "VIN has errors in several positions");
  EXPECT_EQ(svc->Catalog().ErrorText(42), "");
  // The conversion to a missing element is dropped by the join.
  std::vector<int64_t> ids;
  for (const auto& c : svc->Catalog().conversions) ids.push_back(c.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4, 9}));
}

TEST(VinServiceCaches, PartialLoad) {
  // Elements load, conversions fail: the service runs with what it has.
  std::string path = BuildDatabase(
      "CREATE TABLE \"dbo.Element\"(Id INT, Name TEXT, Code TEXT, LookupTable TEXT, GroupName TEXT, DataType TEXT, "
      "weight INT); INSERT INTO \"dbo.Element\" VALUES (26, 'Make', 'Make', NULL, NULL, NULL, 'heavy');"
      "INSERT INTO \"dbo.Element\" VALUES (28, 'Model', 'Model', NULL, NULL, NULL, 5);");
  ::testing::internal::CaptureStderr();
  auto svc = OpenService(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error scanning element: sql: Scan error on column index 6, name \"weight\": converting driver.Value type string (\"heavy\") to a int64: invalid syntax"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to load VIN service caches: failed to load conversions: no such table: dbo.Conversion"),
            std::string::npos)
      << log;
  EXPECT_TRUE(svc->Catalog().conversions.empty());
  auto db = VinDatabase::Open(path).value();
  VinQueries q(*db, true, std::size_t{1} << 20);
  auto m = BuildFlatResponse(ResultLayout(svc->Catalog().elements), q, "X", {}, {}).Results.at(0);
  EXPECT_EQ(m.count("Model"), 1u);
  EXPECT_EQ(m.count("Make"), 0u);
}

TEST(VinValidate, RequiredTables) {
  auto check = [](const std::string& sql) -> std::string {
    auto db = VinDatabase::Open(BuildDatabase(sql));
    if (!db) return "open: " + db.error().text();
    auto st = ValidateDatabase(**db);
    return st ? "" : st.error().text();
  };
  EXPECT_EQ(check(""), "required table dbo.Wmi does not exist in database");
  std::string all;
  for (const char* t : {"dbo.Wmi", "dbo.Element", "dbo.Pattern", "dbo.Wmi_VinSchema", "dbo.VinDescriptor",
                        "dbo.Conversion", "dbo.ErrorCode"})
    all += fmt::format("CREATE TABLE \"{}\"(Id INT);", t);
  EXPECT_EQ(check(all), "");
  std::string noError = all.substr(0, all.find("CREATE TABLE \"dbo.ErrorCode\""));
  EXPECT_EQ(check(noError), "required table dbo.ErrorCode does not exist in database");
  // A view is not a table.
  EXPECT_EQ(check(noError + "CREATE VIEW \"dbo.ErrorCode\" AS SELECT 1;"),
            "required table dbo.ErrorCode does not exist in database");

  // A file that is not a database opens but fails the check.
  std::string junk = BuildDatabase("");
  { FILE* f = std::fopen(junk.c_str(), "wb"); std::fputs("this is not a database, just text...", f); std::fclose(f); }
  auto db = VinDatabase::Open(junk);
  ASSERT_TRUE(db);
  auto st = ValidateDatabase(**db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to check for table dbo.Wmi: file is not a database");
}

TEST(VinPassHelpers, Dedup) {
  using namespace std::chrono;
  auto item = [](int64_t el, int64_t prio, int day, std::string keys, std::optional<int64_t> pid, std::string attr) {
    DecodingItem d;
    d.ElementID = el;
    d.Priority = prio;
    d.CreatedOn = Timestamp(sys_days{year{2015} / 1 / day});
    d.Keys = std::move(keys);
    d.PatternID = pid;
    d.AttributeID = std::move(attr);
    return d;
  };
  std::vector<DecodingItem> in = {
      item(28, 2015, 1, "AB***", 7, "long"),   item(28, 2015, 1, "A****", 9, "short"),
      item(28, 2015, 1, "*B***", 8, "lower id"), item(26, 2015, 1, "A", 1, "2015"),
      item(26, 2018, 1, "A", 2, "2018"),       item(143, 999, 1, "", std::nullopt, "1"),
      item(143, 999, 1, "", std::nullopt, "4"), item(5, 10, 1, "", 3, "old"),
      item(5, 10, 2, "", 4, "new"),
  };
  auto out = deduplicateItems(in);
  std::vector<std::string> attrs;
  for (const auto& d : out) attrs.push_back(std::to_string(d.ElementID) + ":" + d.AttributeID);
  EXPECT_EQ(attrs, (std::vector<std::string>{"5:new", "26:2018", "28:lower id", "143:1", "143:4"}));
}

TEST(VinPassHelpers, Measures) {
  auto item = [](int64_t el, std::string source, std::string value) {
    DecodingItem d;
    d.ElementID = el;
    d.Source = std::move(source);
    d.Value = std::move(value);
    return d;
  };
  std::vector<DecodingItem> items = {
      item(28, "Pattern", "XXX"),          item(28, "Pattern", "XXX"),
      item(5, "Formula Pattern", " "),     item(5, "EngineModelPattern", "12"),
      item(26, "pattern - model", "20"),   item(9, "Default", "4"),
  };
  EXPECT_EQ(sumElementWeights({{28, 99}, {5, 10}, {26, 1}}, items), 99 + 10 + 1);
  EXPECT_EQ(countPatternItems(items), 3);
  EXPECT_EQ(parseErrorCodes(" 0    12 "), (std::vector<int64_t>{0, 12}));
  EXPECT_EQ(parseErrorCodes(" 1 x 1 "), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(uniqueYears({2021, 1991, 2021, 1899, 2029, 2028}, 2026), (std::vector<int64_t>{2021, 1991, 2028}));
}

}  // namespace
}  // namespace tw::vin
