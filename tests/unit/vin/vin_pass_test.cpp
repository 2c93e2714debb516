// The item sources of a pass that need no database, on hand-made items.
#include "vin/vin_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::vin {
namespace {

// A fixed instant rather than the clock, so CreatedOn can be compared for exact equality.
const Timestamp kNow = Timestamp(std::chrono::seconds(1'700'000'000));

// Only the WMI facts and the year vary between tests. The "TST" given here is what the WMI items
// carry as their key, hence k=TST in the expected lines.
PassInput input(const WmiInfo& wmi, int64_t year) {
  return PassInput{"TSTABCDE0G1998456", "ABCDE|G1998456", "TST", wmi, year, ItemStamp{kNow}};
}

// Flattens each item to one line so that a mismatch prints readably. The pid part appears only
// when PatternID is set, and CreatedOn is left out, so a test that cares about it must check it
// separately.
std::vector<std::string> describe(const std::vector<DecodingItem>& items) {
  std::vector<std::string> out;
  for (const auto& d : items)
    out.push_back(std::to_string(d.ElementID) + " " + d.Source + " p" + std::to_string(d.Priority) + " k=" + d.Keys +
                  " a=" + d.AttributeID + " v=" + d.Value + (d.PatternID ? " pid=" + std::to_string(*d.PatternID) : ""));
  return out;
}

TEST(VinItemSources, WmiFactsAndYear) {
  struct Case {
    WmiInfo wmi;
    int64_t year;
    std::vector<std::string> want;
  } cases[] = {
      {WmiInfo{100, 10, 20, 2, std::nullopt}, 2016,
       {"39 VehType p100 k=TST a=2 v=2", "27 Manuf. Name p100 k=TST a=10 v=10", "157 Manuf. Id p100 k=TST a=10 v=10",
        "29 ModelYear p100 k=2016 a=2016 v=2016"}},
      // Nothing stated, and no year: no items.
      {WmiInfo{100, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<DecodingItem> items;
    AddWmiItems(input(c.wmi, c.year), items);
    EXPECT_EQ(describe(items), c.want);
    // describe() does not show the timestamp, so it is checked here.
    for (const auto& d : items) EXPECT_EQ(d.CreatedOn, kNow);
  }
}

TEST(VinItemSources, ConversionsFillOnlyMissingElementsAndKeepTheOrigin) {
  WmiInfo wmi{100, 10, 20, 2, std::nullopt};
  std::vector<DecodingItem> items(3);
  items[0].ElementID = 11;  // displacement in cc, from a formula pattern
  items[0].Value = "1998";
  items[0].Keys = "ABCDE|G1998";
  items[0].PatternID = 7;
  items[1].ElementID = 13;  // already known: not converted again
  items[1].Value = "9.9";
  items[2].ElementID = 5;  // no value of its own: never a source
  items[2].Value = "XXX";
  const std::vector<Conversion> conversions = {
      {1, 11, 12, "#x# / 16.387064 ", "decimal"},
      {2, 11, 13, "#x# / 1000", "decimal"},
      {3, 11, 12, "#x# * 2", "decimal"},  // a second conversion to 12: the first one wins
      {4, 5, 14, "#x# * 2", "decimal"},
  };
  // Of the four conversions only the first adds an item: 1998 / 16.387064 = 121.925, written as
  // 121.93. It takes Keys and PatternID from the displacement item, so the result can be traced to
  // the pattern behind it.
  AddConversionItems(input(wmi, 2016), conversions, items);
  // An ASSERT, because items[3] is read next and would be out of bounds if nothing had been
  // appended.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(describe({items[3]}),
            std::vector<std::string>{"12 Conversion 1 p100 k=ABCDE|G1998 a=121.93 v=121.93 pid=7"});
}

TEST(VinItemSources, CorrectionsCodesThenJoinedTexts) {
  WmiInfo wmi{100, 10, 20, 2, std::nullopt};
  DetectedErrors errors;
  errors.codes = {1, 3};
  errors.messages = {"Check Digit", "VIN corrected"};
  std::vector<DecodingItem> items;
  // Each code becomes its own 143 item, while the texts are joined with "; " into a single 191
  // item.
  AddCorrectionItems(input(wmi, 2016), errors, items);
  EXPECT_EQ(describe(items), (std::vector<std::string>{"143 Corrections p999 k= a=1 v=1", "143 Corrections p999 k= a=3 v=3",
                                                       "191 Corrections p999 k= a=Check Digit; VIN corrected v=Check Digit; VIN corrected"}));
  // The call appends to the vector, so the earlier items must go before counting again. The codes
  // stay, which leaves the two 143 items.
  items.clear();
  errors.messages.clear();
  AddCorrectionItems(input(wmi, 2016), errors, items);
  EXPECT_EQ(items.size(), 2u);  // no text item without texts
}

}  // namespace
}  // namespace tw::vin
