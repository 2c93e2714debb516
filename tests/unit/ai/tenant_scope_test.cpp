// Scope resolution against a scripted database answer, and the category merge.
#include "ai/tenant_scope.hpp"

#include <gtest/gtest.h>

#include "ai/fakes.hpp"

namespace tw::ai {
namespace {

using testing::JsonAnswer;
using testing::RoutedClient;
using support::RunTask;

constexpr const char* kUser = "7a1c0000-0000-4000-8000-00000000a001";

// One scripted server and one user client per test. http must stay declared before client, whose
// initializer copies it. The base URL ends in two slashes on purpose: the expected URLs have a
// single slash before rest, so they also check that trailing slashes are dropped.
struct ScopeFixture {
  std::shared_ptr<RoutedClient> http = std::make_shared<RoutedClient>();
  supabase::UserSupabaseClient client{"http://db.test//", "anon", "user-jwt", http};
  Result<AuthorizedTenantScope> resolve() { return RunTask(ResolveAuthorizedTenantScope(client, kUser)); }
};

// The short path: a profile that names both tenant and dealership settles the scope in a single
// read. The blanks and the tab around d1 must be gone from the result.
TEST(Scope, ProfileWithTenantAndTrimmedDealership) {
  ScopeFixture f;
  f.http->On("GET", "/rest/v1/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"},
                                                                             {"primary_dealership_id", "  d1 \t"},
                                                                             {"secondary_dealerships", nullptr}}})));
  auto s = f.resolve();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->TenantID, "t1");
  EXPECT_EQ(s->ActiveDealershipID, "d1");
  EXPECT_EQ(s->UserID, kUser);
  ASSERT_EQ(f.http->requests.size(), 1u);  // no further reads
  const auto& r = f.http->requests[0];
  // The commas of the select list are expected in their encoded form, %2C, so the comparison
  // covers the query encoding too.
  EXPECT_EQ(r.url, std::string("http://db.test/rest/v1/user_profile?id=eq.") + kUser +
                       "&select=tenant_id%2Cprimary_dealership_id%2Csecondary_dealerships");
  EXPECT_EQ(*net::FindHeader(r.headers, "apikey"), "anon");
  EXPECT_EQ(*net::FindHeader(r.headers, "Authorization"), "Bearer user-jwt");
}

// The long path: a null tenant leads to the membership read, its tenant t9 to the dealership read,
// and the pair found is then written back to the profile.
TEST(Scope, MembershipThenFirstDealershipRemembered) {
  ScopeFixture f;
  f.http->On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", nullptr}}})));
  f.http->On("GET", "/tenant_users?", JsonAnswer(200, Json::array({{{"tenant_id", "t9"}}})));
  f.http->On("GET", "/dealership?", JsonAnswer(200, Json::array({{{"dealership_id", "d7"}}})));
  // The write-back is refused here and the scope must still resolve, so saving the choice is a
  // convenience and not a condition.
  f.http->On("PATCH", "/user_profile?", JsonAnswer(403, {{"message", "denied"}}));  // ignored
  auto s = f.resolve();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->TenantID, "t9");
  EXPECT_EQ(s->ActiveDealershipID, "d7");
  auto members = f.http->Seen("GET", "/tenant_users?");
  ASSERT_EQ(members.size(), 1u);
  // With limit=1 the order decides which membership wins: the active one joined first. The
  // parameters are expected in alphabetical order, as the whole URL is compared.
  EXPECT_EQ(members[0].url, std::string("http://db.test/rest/v1/tenant_users?limit=1&order=joined_at.asc&select=tenant_id"
                                        "&status=eq.active&user_id=eq.") + kUser);
  auto dealers = f.http->Seen("GET", "/dealership?");
  ASSERT_EQ(dealers.size(), 1u);
  // Here too the order makes the choice repeatable: the first dealership by name within the tenant
  // just found.
  EXPECT_EQ(dealers[0].url, "http://db.test/rest/v1/dealership?limit=1&order=name.asc&select=dealership_id&tenant_id=eq.t9");
  auto patches = f.http->Seen("PATCH", "/user_profile?");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].url, std::string("http://db.test/rest/v1/user_profile?id=eq.") + kUser);
  // Compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(Json::parse(patches[0].body), Json({{"tenant_id", "t9"}, {"primary_dealership_id", "d7"}}));
}

// Two kinds of failure are told apart: a user who lacks a workspace or dealership gets a
// PreconditionError with a readable text, while a failed profile or dealership read passes on the
// server's status and body.
TEST(Scope, Refusals) {
  struct Case {
    std::string name;
    std::function<void(RoutedClient&)> script;
    std::string text;
    bool precondition;
  };
  const std::vector<Case> cases = {
      {"no profile, no membership",
       [](RoutedClient& h) {
         h.On("GET", "/user_profile?", JsonAnswer(200, Json::array()));
         h.On("GET", "/tenant_users?", JsonAnswer(200, Json::array()));
       },
       "account is not yet attached to a workspace.", true},
      {"membership read fails: counts as none",
       [](RoutedClient& h) {
         // An empty profile list is no error: resolution goes on to the membership read, just as
         // with a null tenant.
         h.On("GET", "/user_profile?", JsonAnswer(200, Json::array()));
         h.On("GET", "/tenant_users?", JsonAnswer(500, {{"message", "boom"}}));
       },
       "account is not yet attached to a workspace.", true},
      {"tenant without dealership",
       [](RoutedClient& h) {
         h.On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"}}})));
         h.On("GET", "/dealership?", JsonAnswer(200, Json::array()));
       },
       "no active dealership selected. Select a dealership to continue.", true},
      {"empty dealership id",
       [](RoutedClient& h) {
         // A dealership of blanks counts as unset, so the dealership read still runs; the empty id
         // it returns counts as none as well, and the result is a refusal instead of a scope with
         // an empty id.
         h.On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"}, {"primary_dealership_id", " "}}})));
         h.On("GET", "/dealership?", JsonAnswer(200, Json::array({{{"dealership_id", ""}}})));
       },
       "no active dealership selected. Select a dealership to continue.", true},
      {"profile read fails",
       [](RoutedClient& h) { h.On("GET", "/user_profile?", testing::Answer(401, R"({"code":"PGRST301"})")); },
       R"(user_profile: supabase 401: {"code":"PGRST301"})", false},
      {"dealership read fails: unchanged",
       [](RoutedClient& h) {
         // Unlike a failed membership read, this failure is reported. Its text has no table name
         // in front, whereas the profile read's error starts with user_profile.
         h.On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"}}})));
         h.On("GET", "/dealership?", testing::Answer(500, "down"));
       },
       "supabase 500: down", false},
  };
  for (const auto& c : cases) {
    ScopeFixture f;
    c.script(*f.http);
    auto s = f.resolve();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    // Null for a plain read error, which is how a caller can tell the two kinds apart without
    // comparing texts.
    const PreconditionError* p = AsPreconditionError(s.error());
    EXPECT_EQ(p != nullptr, c.precondition) << c.name;
    if (p) {
      EXPECT_EQ(p->Message, c.text);
      // still found after wrapping
      EXPECT_NE(AsPreconditionError(s.error().Wrap("scope")), nullptr);
    }
    // A refused resolution must leave the profile unwritten; the write belongs after both ids are
    // known.
    EXPECT_TRUE(f.http->Seen("PATCH", "").empty()) << c.name;
  }
}

// No value and an empty list are different results, and the merge depends on it: without a value a
// category keeps its built-in keywords, while [] clears them. One number among the strings rejects
// the whole array, but a null element becomes an empty string.
TEST(Categories, Keywords) {
  EXPECT_FALSE(decodeKeywords(nullptr));
  EXPECT_FALSE(decodeKeywords("prius"));
  EXPECT_FALSE(decodeKeywords(Json::array({"a", 1})));
  EXPECT_FALSE(decodeKeywords(Json::object()));
  EXPECT_EQ(decodeKeywords(Json::array()), std::vector<std::string>{});
  EXPECT_EQ(decodeKeywords(Json::array({"a", nullptr})), (std::vector<std::string>{"a", ""}));
}

// Keeps the order of the categories, so comparing its result checks the sorting as well as which
// keys are present.
std::vector<std::string> keys(const std::vector<MergedDemandCategory>& cats) {
  std::vector<std::string> out;
  for (const auto& c : cats) out.push_back(c.Key);
  return out;
}

TEST(Categories, Merge) {
  // Listed in the order the merge must return when no row changes a position; the cases below
  // derive their expected orders from it.
  const std::vector<std::string> builtIn = {"cargo-vans", "pickup-trucks", "midsize-suv", "smallsize-suv",
                                            "fullsize-suv", "affordable-under-9k", "hybrid", "cars", "specialty",
                                            "premium", "minivan", "consignment", "luxury-over-25k"};
  auto row = [](std::string key, bool active) {
    DemandCategoryConfigRow r;
    r.CategoryKey = std::move(key);
    r.IsActive = active;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<DemandCategoryConfigRow> rows;
    std::vector<std::string> keys;
    std::function<void(const std::vector<MergedDemandCategory>&)> check;
  };
  // Returns a copy, and on a missing key records a failure and hands back an empty category,
  // because ADD_FAILURE does not end the test.
  auto find = [](const std::vector<MergedDemandCategory>& cats, std::string_view key) {
    for (const auto& c : cats)
      if (c.Key == key) return c;
    ADD_FAILURE() << "no " << key;
    return MergedDemandCategory{};
  };
  std::vector<Case> cases;
  // The checks capture find by reference, which holds because find and cases both live until the
  // end of the test. Checks built in the inner blocks must not use the locals of those blocks,
  // which are gone when the loop at the end runs them.
  cases.push_back({"no rows: the built-in table", {}, builtIn, [&](const auto& cats) {
                     EXPECT_EQ(find(cats, "pickup-trucks").Comments, "Full cab only, high trim levels");
                     EXPECT_EQ(find(cats, "specialty").Keywords.size(), 9u);
                     EXPECT_EQ(find(cats, "luxury-over-25k").Keywords[0], "range rover");
                     EXPECT_TRUE(find(cats, "consignment").Keywords.empty());
                   }});
  {
    auto without = builtIn;
    std::erase(without, "hybrid");
    // A null check becomes an empty std::function, which the loop tests for before calling.
    cases.push_back({"inactive hybrid removed", {row("hybrid", false)}, without, nullptr});
  }
  {
    auto cars = row("cars", true);
    // An empty list is a real override and clears the keywords, while an empty name is not and
    // leaves Cars in place. The target, not set in the row, stays at the built-in 23.
    cars.Keywords = Json::array();
    cars.DisplayName = "";
    cases.push_back({"cars with [] and empty name", {cars}, builtIn, [&](const auto& cats) {
                       auto c = find(cats, "cars");
                       EXPECT_EQ(c.Name, "Cars");
                       EXPECT_TRUE(c.Keywords.empty());
                       EXPECT_EQ(c.Target, 23);
                     }});
  }
  {
    auto h = row("hybrid", true);
    // Null keywords mean no override, so the four built-in ones must survive even though name,
    // target and position change.
    h.Keywords = nullptr;
    h.Target = 6;
    h.DisplayName = "Hybrids";
    // 5 is lower than the position of any built-in category, so hybrid moves to the front and the
    // others keep their order.
    h.SortOrder = 5;
    auto later = h;
    later.Target = 7;  // a repeated key: the later row counts
    std::vector<std::string> order = {"hybrid"};
    for (const auto& k : builtIn)
      if (k != "hybrid") order.push_back(k);
    cases.push_back({"override moves and retargets", {h, later}, order, [&](const auto& cats) {
                       auto c = find(cats, "hybrid");
                       EXPECT_EQ(c.Name, "Hybrids");
                       EXPECT_EQ(c.Target, 7);
                       EXPECT_EQ(c.Keywords, (std::vector<std::string>{"prius", "insight", "volt", "hybrid"}));
                       EXPECT_EQ(c.Comments, "Prius, Insight, Volt - only these cars");
                     }});
  }
  {
    // A key outside the built-in table adds a category. With no name, target or position given it
    // takes its key as name, target 0 and position 1000, which puts it last.
    auto custom = row("electric", true);
    custom.Keywords = Json::array({"bolt", "leaf"});
    auto mid = row("wagons", true);
    mid.SortOrder = 75;
    mid.DisplayName = "Wagons";
    mid.Target = 2;
    // An inactive row with an unknown key has nothing to remove and must not add anything either.
    auto off = row("ghost", false);
    auto order = builtIn;
    // Indexes 0 to 6 run from cargo-vans to hybrid, so index 7 is where cars stood.
    order.insert(order.begin() + 7, "wagons");  // after hybrid (70), before cars (80)
    order.push_back("electric");
    cases.push_back({"custom rows", {custom, mid, off}, order, [&](const auto& cats) {
                       auto e = find(cats, "electric");
                       EXPECT_EQ(e.Name, "electric");
                       EXPECT_EQ(e.SortOrder, 1000);
                       EXPECT_EQ(e.Target, 0);
                       EXPECT_EQ(e.Keywords, (std::vector<std::string>{"bolt", "leaf"}));
                       EXPECT_EQ(find(cats, "wagons").Name, "Wagons");
                     }});
  }
  for (const auto& c : cases) {
    auto cats = mergeDemandCategories(c.rows);
    EXPECT_EQ(keys(cats), c.keys) << c.name;
    if (c.check) c.check(cats);
  }
}

TEST(Categories, ReadForTenant) {
  ScopeFixture f;
  // The row leaves out name, target and position, so this also checks that absent columns do not
  // make the read fail.
  f.http->On("GET", "/demand_category_config?",
             JsonAnswer(200, Json::array({{{"category_key", "hybrid"}, {"is_active", false}, {"keywords", nullptr}}})));
  auto cats = RunTask(GetMergedDemandCategoriesForTenant(f.client, "t1"));
  ASSERT_TRUE(cats);
  // 13 built-in categories less the inactive hybrid.
  EXPECT_EQ(cats->size(), 12u);
  EXPECT_EQ(f.http->requests[0].url,
            "http://db.test/rest/v1/demand_category_config?select=category_key%2Cdisplay_name%2Ctarget%2Ckeywords"
            "%2Csort_order%2Cis_active&tenant_id=eq.t1");

  // A failed read must come back as an error. Falling back to the built-in table would hide the
  // tenant's own settings without notice.
  ScopeFixture bad;
  bad.http->On("GET", "/demand_category_config?", testing::Answer(500, "x"));
  auto err = RunTask(GetMergedDemandCategoriesForTenant(bad.client, "t1"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "supabase 500: x");
}

}  // namespace
}  // namespace tw::ai
