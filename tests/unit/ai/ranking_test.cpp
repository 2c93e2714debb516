// The service on a scripted database and provider: embedding runs, both
// rankings on both paths, and the pure matrix and envelope rules.
#include "ai/ranking_service.hpp"

#include <gtest/gtest.h>

#include "ai/fakes.hpp"
#include "core/worker_pool.hpp"

namespace tw::ai {
namespace {

using testing::Answer;
using testing::JsonAnswer;
using testing::RoutedClient;
using support::RunTask;

// Runs the real ranking service against scripted HTTP replies and checks both what it sends and
// what it returns. Database and embedding calls go through one RoutedClient per Fixture, so its
// request list shows the whole course of a run. The tests cover embedding runs, ranking by intent
// and ranking by demand gaps, each ranking once through a database procedure and once through the
// in-memory fallback. This scope supplies the tenant t1 and dealership d1 that the expected URLs
// filter by.
const AuthorizedTenantScope kScope{"t1", "d1", "u1"};

struct Fixture {
  std::shared_ptr<RoutedClient> db = std::make_shared<RoutedClient>();
  std::shared_ptr<RoutedClient> ai = std::make_shared<RoutedClient>();
  supabase::UserSupabaseClient client{"http://db.test", "anon", "jwt", db};
  WorkerPool pool{1};
  std::unique_ptr<AIRankingService> svc;

  // Leaving out both keys gives a service without a provider; passing one key selects that
  // provider.
  explicit Fixture(std::string gemini = "", std::string openai = "") {
    // Providers and database share one scripted client, told apart by host.
    AIRankingOptions opt{std::move(gemini), std::move(openai), {db, "http://gemini.test", "http://openai.test"}};
    svc = std::make_unique<AIRankingService>(std::move(opt), pool);
  }
  // The worker must have ended before svc and the clients are destroyed, and this body runs ahead
  // of the members' own destruction.
  ~Fixture() { pool.Join(); }
};

// Builds a full inventory row with the optional columns null. Entries in extra replace the
// defaults, so {"demand_category_key", "minivan"} overwrites the null.
Json car(std::string id, int year, std::string make, std::string model, Json extra = Json::object()) {
  Json c = {{"id", id},           {"vin", "VIN" + id}, {"year", year}, {"make", make}, {"model", model},
            {"trim", nullptr},    {"body_style", nullptr}, {"asking_price", nullptr},
            {"demand_category_key", nullptr}, {"is_wholesale", false}, {"acquired_at", nullptr}};
  c.update(extra);
  return c;
}

// OpenAI fake: one vector per input, [length of the text, 1].
net::OutResponse openAIVectors(const net::OutRequest& r) {
  // The text's length becomes the first number of its vector, so a test can tell from the vector
  // which text was embedded: "family van" gives [10,1].
  Json in = Json::parse(r.body)["input"];
  Json data = Json::array();
  for (std::size_t i = 0; i < in.size(); ++i)
    data.push_back({{"index", i}, {"embedding", {static_cast<double>(in[i].get<std::string>().size()), 1.0}}});
  return testing::JsonAnswer(200, {{"data", data}});
}

// ---- embeddings ----

TEST(Compute, BatchesOfTwentySkipAFailedBatch) {
  // Of 45 cars, c44 already has an embedding, which leaves 44 in batches of 20, 20 and 4. The
  // second batch fails and is passed over, so 20 + 4 = 24 are processed while the total stays 44.
  Fixture f("", "sk");
  Json cars = Json::array();
  for (int i = 0; i < 45; ++i) cars.push_back({{"id", "c" + std::to_string(i)}, {"year", 2020}, {"make", "Ford"},
                                               {"model", "Transit"}, {"trim", nullptr}, {"body_style", " Van "}});
  f.db->On("GET", "/rest/v1/inventory_car?", JsonAnswer(200, cars));
  f.db->On("GET", "/rest/v1/inventory_car_embedding?", JsonAnswer(200, Json::array({{{"inventory_car_id", "c44"}}})));
  int batch = 0;
  f.db->On("POST", "/v1/embeddings", [&](const net::OutRequest& r) -> Result<net::OutResponse> {
    // Only the second request fails; the third must still be sent for the count of 24 to come out.
    if (++batch == 2) return Answer(500, "upstream");
    return openAIVectors(r);
  });
  f.db->On("POST", "/rest/v1/inventory_car_embedding?", Answer(201, ""));
  // This step fails for every car, and the cars still count as processed.
  f.db->On("POST", "/rest/v1/rpc/update_car_embedding_fts", Answer(500, "ignored"));

  auto out = RunTask(f.svc->ComputeEmbeddings(nullptr, f.client, kScope, {}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, Json({{"processed", 24}, {"total", 44}, {"provider", "openai"}, {"model", "text-embedding-3-small"}}));

  auto embeds = f.db->Seen("POST", "/v1/embeddings");
  ASSERT_EQ(embeds.size(), 3u);
  EXPECT_EQ(Json::parse(embeds[0].body)["input"].size(), 20u);
  EXPECT_EQ(Json::parse(embeds[2].body)["input"].size(), 4u);
  // The blanks around " Van " survive inside the joined text, hence two spaces, while the end of
  // the whole text is trimmed.
  EXPECT_EQ(Json::parse(embeds[0].body)["input"][0], "2020 Ford Transit  Van");

  auto reads = f.db->Seen("GET", "/rest/v1/inventory_car?");
  EXPECT_EQ(reads[0].url, "http://db.test/rest/v1/inventory_car?dealership_id=eq.d1&select=id%2Cyear%2Cmake%2Cmodel"
                          "%2Ctrim%2Cbody_style&tenant_id=eq.t1");
  auto upserts = f.db->Seen("POST", "/inventory_car_embedding?");
  ASSERT_EQ(upserts.size(), 24u);
  // Each car is written with its own upsert, and the conflict column makes a repeated run replace
  // the car's row instead of adding a second one.
  EXPECT_EQ(upserts[0].url, "http://db.test/rest/v1/inventory_car_embedding?on_conflict=inventory_car_id");
  EXPECT_EQ(*net::FindHeader(upserts[0].headers, "Prefer"), "resolution=merge-duplicates,return=minimal");
  Json row = Json::parse(upserts[0].body);
  EXPECT_EQ(row["inventory_car_id"], "c0");
  EXPECT_EQ(row["tenant_id"], "t1");
  // "2020 Ford Transit  Van" has 22 characters, counting both blanks before "Van", so this vector
  // belongs to the text checked below.
  EXPECT_EQ(row["embedding"], "[22,1]");
  EXPECT_EQ(row["text_search"], "");
  EXPECT_EQ(row["provider"], "openai");
  EXPECT_EQ(row["text_content"], "2020 Ford Transit  Van");
  // The clock is not fixed, so only the length is checked: an ISO 8601 UTC time down to the second
  // has 20 characters.
  EXPECT_TRUE(row["updated_at"].get<std::string>().size() >= 20);
  auto rpcs = f.db->Seen("POST", "/rpc/update_car_embedding_fts");
  ASSERT_EQ(rpcs.size(), 24u);
  // Unlike the joined text, the single fields are trimmed, a null trim is sent as empty text, and
  // the year is sent as text.
  EXPECT_EQ(Json::parse(rpcs[0].body), Json({{"car_id", "c0"}, {"p_year", "2020"}, {"p_make", "Ford"},
                                             {"p_model", "Transit"}, {"p_trim", ""}, {"p_body_style", "Van"}}));
}

TEST(Compute, NothingToDoAndNoProvider) {
  {
    // Without a provider the run ends before the first database read, which the empty request list
    // proves.
    Fixture f;
    auto out = RunTask(f.svc->ComputeEmbeddings(nullptr, f.client, kScope, {}));
    ASSERT_FALSE(out);
    EXPECT_TRUE(is(out.error(), ErrNoEmbeddingProvider));
    EXPECT_TRUE(f.db->requests.empty());
  }
  {
    Fixture f("g");
    f.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array()));
    // The given ids narrow the read. "b,c" holds a comma, so it is quoted inside the list;
    // unquoted it would read as two ids.
    auto out = RunTask(f.svc->ComputeEmbeddings(nullptr, f.client, kScope, {{"a", "b,c"}, false}));
    EXPECT_EQ(*out, Json({{"processed", 0}, {"provider", "gemini"}, {"model", "gemini-embedding-001"}}));
    EXPECT_NE(f.db->requests[0].url.find("&id=in.%28a%2C%22b%2Cc%22%29&"), std::string::npos) << f.db->requests[0].url;
  }
  {
    Fixture f("g");
    f.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array({{{"id", "c1"}}})));
    // The one car is already embedded, so nothing is left and the answer has no "total", just as
    // when no cars were found.
    f.db->On("GET", "/inventory_car_embedding?", JsonAnswer(200, Json::array({{{"inventory_car_id", "c1"}}})));
    auto out = RunTask(f.svc->ComputeEmbeddings(nullptr, f.client, kScope, {}));
    EXPECT_EQ(*out, Json({{"processed", 0}, {"provider", "gemini"}, {"model", "gemini-embedding-001"}}));
  }
  {
    // A failed inventory read ends the run and hands on the database's status and text.
    Fixture f("g");
    f.db->On("GET", "/inventory_car?", Answer(401, R"({"message":"JWT expired"})"));
    auto out = RunTask(f.svc->ComputeEmbeddings(nullptr, f.client, kScope, {}));
    EXPECT_EQ(out.error().text(), R"(supabase 401: {"message":"JWT expired"})");
  }
}

TEST(Status, CountsAndCoverage) {
  struct Case {
    std::string cars, embedded;
    Json coverage;
  };
  // The number after the slash is the count. 2 of 3 rounds to 67, no cars gives 0 instead of a
  // division by zero, and 2 embeddings for 1 car give 200, as the result is not capped.
  const Case cases[] = {{"0-2/3", "0-1/2", 67}, {"*/0", "*/5", 0}, {"0-0/1", "0-1/2", 200}};
  for (const auto& c : cases) {
    Fixture f("", "sk");
    f.db->On("HEAD", "/inventory_car?", Answer(200, "", {{"Content-Range", c.cars}}));
    f.db->On("HEAD", "/inventory_car_embedding?", Answer(200, "", {{"Content-Range", c.embedded}}));
    auto out = RunTask(f.svc->EmbeddingStatus(f.client, kScope));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ((*out)["coverage"], c.coverage) << c.cars;
    EXPECT_EQ((*out)["providerAvailable"], true);
    EXPECT_EQ(f.db->requests[0].url, "http://db.test/rest/v1/inventory_car?dealership_id=eq.d1&select=id&tenant_id=eq.t1");
    // Embeddings are counted for the tenant, cars for one dealership, so coverage can pass 100
    // when the tenant has cars elsewhere.
    EXPECT_EQ(f.db->requests[1].url, "http://db.test/rest/v1/inventory_car_embedding?select=id&tenant_id=eq.t1");
    // Asks PostgREST to put the exact total into Content-Range, which a HEAD request can read
    // without fetching rows.
    EXPECT_EQ(*net::FindHeader(f.db->requests[0].headers, "Prefer"), "count=exact");
  }
  Fixture f;
  f.db->On("HEAD", "/inventory_car?", Answer(200, "", {{"Content-Range", "0-2/3"}}));
  // If either count fails the status call fails; it does not report a coverage from half the
  // numbers.
  f.db->On("HEAD", "/inventory_car_embedding?", Answer(500, ""));
  EXPECT_FALSE(RunTask(f.svc->EmbeddingStatus(f.client, kScope)));
}

// ---- intent ----

Json hybridRow(std::string id, double rrf, std::string text) {
  // Only id, score and text vary between rows. The null ranks stand for a car found by meaning but
  // not by words.
  return {{"inventory_car_id", id}, {"rrf_score", rrf}, {"semantic_rank", 1}, {"lexical_rank", nullptr},
          {"cosine_similarity", 0.9}, {"fts_rank", nullptr}, {"text_content", text}};
}

TEST(Intent, DatabasePathWithScoring) {
  Fixture f("", "sk");
  f.db->On("POST", "/v1/embeddings", [](const net::OutRequest& r) -> Result<net::OutResponse> { return openAIVectors(r); });
  // "ghost" has no inventory row and starts ahead of "a", 0.032 to 0.03. The minivan boost must
  // therefore add more than 0.002 for "a" to come first.
  f.db->On("POST", "/rpc/hybrid_search_cars",
           JsonAnswer(200, Json::array({hybridRow("a", 0.03, "2019 Honda Odyssey"), hybridRow("ghost", 0.032, "gone"),
                                        hybridRow("b", 0.01, "2015 Toyota Camry")})));
  f.db->On("GET", "/inventory_car?",
           JsonAnswer(200, Json::array({car("a", 2019, "Honda", "Odyssey", {{"demand_category_key", "minivan"}}),
                                        car("b", 2015, "Toyota", "Camry")})));
  f.db->On("GET", "/demand_category_config?", JsonAnswer(200, Json::array()));
  RankByIntentInput in;
  in.Query = "family van";
  in.Mode = "semantic";
  // Goes beyond the default of 20 and reaches the procedure unchanged as match_count.
  in.TopK = 500;
  auto out = RunTask(f.svc->RankByIntent(nullptr, f.client, kScope, in));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["searchMode"], "pgvector-hybrid");
  EXPECT_EQ((*out)["provider"], "openai");
  EXPECT_EQ((*out)["mode"], "semantic");
  EXPECT_EQ((*out)["count"], 3);
  Json rpc = Json::parse(f.db->Seen("POST", "/rpc/hybrid_search_cars")[0].body);
  // Semantic mode is expressed through the weights: words count 0 and meaning 1, with the same
  // procedure as in hybrid mode.
  EXPECT_EQ(rpc["lexical_weight"], 0);
  EXPECT_EQ(rpc["semantic_weight"], 1);
  EXPECT_EQ(rpc["match_count"], 500);
  // "family van" has 10 characters, so the query itself was embedded and handed over as vector
  // text.
  EXPECT_EQ(rpc["query_embedding"], "[10,1]");
  EXPECT_EQ(rpc["match_dealership_id"], "d1");
  EXPECT_EQ(f.db->Seen("GET", "/inventory_car?")[0].url,
            "http://db.test/rest/v1/inventory_car?id=in.%28a%2Cghost%2Cb%29&select=id%2Cvin%2Cyear%2Cmake%2Cmodel"
            "%2Ctrim%2Cbody_style%2Casking_price%2Cdemand_category_key%2Cis_wholesale%2Cacquired_at");
  const Json& r = (*out)["results"];
  EXPECT_EQ(r[0]["inventoryCarId"], "a");  // the minivan demand lifts it over the ghost
  EXPECT_EQ(r[0]["boosts"][0]["rule"], "demand:minivan");
  EXPECT_EQ(r[0]["vehicle"]["vin"], "VINa");
  EXPECT_EQ(r[0]["semanticRank"], 1);
  EXPECT_TRUE(r[0]["lexicalRank"].is_null());
  EXPECT_EQ(r[1]["inventoryCarId"], "ghost");
  // A hit whose car can't be read is kept with a null vehicle, a deterministic score of 0 and null
  // boosts, and still takes a place in the ranking.
  EXPECT_TRUE(r[1]["vehicle"].is_null());
  EXPECT_EQ(r[1]["deterministicScore"], 0);
  EXPECT_TRUE(r[1]["boosts"].is_null());
  EXPECT_EQ(r[2]["rank"], 3);
}

TEST(Intent, DatabasePathWithoutScoringKeepsTheProcedureOrder) {
  Fixture f("", "sk");
  f.db->On("POST", "/v1/embeddings", [](const net::OutRequest& r) -> Result<net::OutResponse> { return openAIVectors(r); });
  f.db->On("POST", "/rpc/hybrid_search_cars",
           JsonAnswer(200, Json::array({hybridRow("b", 0.01, "x"), hybridRow("a", 0.03, "y")})));
  f.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array()));
  RankByIntentInput in;
  // With scoring off, the rows keep the order they came in, although "b" has the lower score, and
  // the final score equals the retrieval score.
  in.IncludeScoring = false;
  auto out = RunTask(f.svc->RankByIntent(nullptr, f.client, kScope, in));
  ASSERT_TRUE(out) << out.error().text();
  const Json& r = (*out)["results"];
  EXPECT_EQ(r[0]["inventoryCarId"], "b");
  EXPECT_EQ(r[0]["finalScore"], r[0]["retrievalScore"]);
  // An empty list here, whereas a scored hit without a boost has null; readers of the answer meet
  // both forms.
  EXPECT_EQ(r[0]["boosts"], Json::array());
  EXPECT_EQ((*out)["mode"], "hybrid");
  // TopK was not set, so the default of 20 is sent.
  EXPECT_EQ(Json::parse(f.db->Seen("POST", "/rpc/hybrid_search_cars")[0].body)["match_count"], 20);
  // Demand categories feed the scoring alone, so without scoring they are not read.
  EXPECT_TRUE(f.db->Seen("GET", "/demand_category_config").empty());
}

TEST(Intent, InMemoryPathOnEveryFailureOfTheDatabasePath) {
  struct Case {
    std::string name, gemini, mode;
    std::function<void(RoutedClient&)> script;
    std::string provider, model, usedMode;
  };
  // "a" and "c" produce the same text, which lets the cases check what happens to duplicates.
  auto inventory = JsonAnswer(200, Json::array({car("a", 2018, "Honda", "Odyssey"), car("b", 2015, "Toyota", "Camry"),
                                                car("c", 2018, "Honda", "Odyssey")}));
  // The labels tell how far the run got. If the query can't be embedded they say "local", but once
  // an embedding was made they name the provider, even though a failed or empty procedure then
  // leaves the ranking to memory.
  const std::vector<Case> cases = {
      {"lexical never asks the provider", "g", "lexical", nullptr, "local", "bm25", "lexical"},
      {"no provider", "", "hybrid", nullptr, "local", "sparse+bm25", "hybrid"},
      {"no provider, semantic", "", "semantic", nullptr, "local", "sparse-cosine", "semantic"},
      {"query embedding fails", "g", "hybrid",
       [](RoutedClient& h) { h.On("POST", ":embedContent", Answer(500, "down")); }, "local", "sparse+bm25", "hybrid"},
      {"procedure fails", "g", "hybrid",
       [](RoutedClient& h) {
         h.On("POST", ":embedContent", JsonAnswer(200, {{"embedding", {{"values", {1, 0}}}}}));
         h.On("POST", "/rpc/hybrid_search_cars", Answer(404, R"({"code":"PGRST202"})"));
       },
       "gemini", "gemini-embedding-001", "hybrid"},
      {"procedure finds nothing", "g", "semantic",
       [](RoutedClient& h) {
         h.On("POST", ":embedContent", JsonAnswer(200, {{"embedding", {{"values", {1, 0}}}}}));
         h.On("POST", "/rpc/hybrid_search_cars", JsonAnswer(200, Json::array()));
       },
       "gemini", "gemini-embedding-001", "semantic"},
  };
  for (const auto& c : cases) {
    Fixture f(c.gemini);
    // Cases without a script get the inventory route alone, so a call to a provider would find no
    // route.
    if (c.script) c.script(*f.db);
    f.db->On("GET", "/inventory_car?", inventory);
    RankByIntentInput in;
    in.Query = "honda odyssey";
    in.Mode = c.mode;
    auto out = RunTask(f.svc->RankByIntent(nullptr, f.client, kScope, in));
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ((*out)["searchMode"], "in-memory") << c.name;
    EXPECT_EQ((*out)["provider"], c.provider) << c.name;
    EXPECT_EQ((*out)["model"], c.model) << c.name;
    EXPECT_EQ((*out)["mode"], c.usedMode) << c.name;
    const Json& r = (*out)["results"];
    EXPECT_EQ(r[0]["inventoryCarId"], "a") << c.name;  // the first car of a repeated text
    EXPECT_EQ(r[0]["car"], "2018 Honda Odyssey") << c.name;
    EXPECT_EQ(r[0]["boosts"], Json::array());
    EXPECT_TRUE(r[0]["ftsRank"].is_null());
    EXPECT_EQ(r[0]["vehicle"]["id"], "a");
    EXPECT_EQ(r[0]["retrievalScore"], r[0]["finalScore"]);
    if (c.mode == "lexical") {
      // The single request is the inventory read, which proves that lexical mode did not contact
      // the provider despite its key.
      EXPECT_EQ(f.db->requests.size(), 1u) << c.name;
      EXPECT_EQ((*out)["count"], 3) << c.name;  // duplicates stay separate
      // A text is traced back to the first car that has it, so the second hit with the same text
      // names "a" again.
      EXPECT_EQ(r[1]["inventoryCarId"], "a");
    }
    EXPECT_EQ(f.db->Seen("GET", "/inventory_car?").back().url,
              "http://db.test/rest/v1/inventory_car?dealership_id=eq.d1&select=id%2Cvin%2Cyear%2Cmake%2Cmodel%2Ctrim"
              "%2Cbody_style%2Casking_price%2Cdemand_category_key%2Cis_wholesale%2Cacquired_at&tenant_id=eq.t1");
  }
}

// Failures of a provider or of the search procedure lead to the in-memory path, but a failed table
// read has no substitute and ends the call with the database's error.
TEST(Intent, ReadFailuresAreReturned) {
  Fixture f;
  f.db->On("GET", "/inventory_car?", Answer(500, R"({"message":"boom"})"));
  auto out = RunTask(f.svc->RankByIntent(nullptr, f.client, kScope, {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), R"(supabase 500: {"message":"boom"})");

  Fixture g("g");
  g.db->On("POST", ":embedContent", JsonAnswer(200, {{"embedding", {{"values", {1}}}}}));
  g.db->On("POST", "/rpc/hybrid_search_cars", JsonAnswer(200, Json::array({hybridRow("a", 0.1, "x")})));
  g.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array()));
  // The search has succeeded by now; scoring is on by default, needs the categories, and its
  // failure is returned instead of an unscored ranking.
  g.db->On("GET", "/demand_category_config?", Answer(503, "unavailable"));
  auto err = RunTask(g.svc->RankByIntent(nullptr, g.client, kScope, {}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "supabase 503: unavailable");
}

// No cars is a success with count 0 and an empty list, not an error and not null.
TEST(Intent, EmptyInventory) {
  Fixture f;
  f.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array()));
  auto out = RunTask(f.svc->RankByIntent(nullptr, f.client, kScope, {}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["count"], 0);
  EXPECT_EQ((*out)["results"], Json::array());
  EXPECT_EQ((*out)["query"], "");
}

// A zero or negative TopK becomes 20. A weight of 0 counts as not set and becomes 1, so a caller
// can't switch a side off that way; the mode does that. Values that were given, such as 0.5, stay.
TEST(Intent, Defaults) {
  RankByIntentInput in;
  in.TopK = -3;
  in.SemanticWeight = 0;
  in.LexicalWeight = 0.5;
  applyIntentDefaults(in);
  EXPECT_EQ(in.TopK, 20);
  EXPECT_EQ(in.Provider, "gemini");
  EXPECT_EQ(in.Mode, "hybrid");
  EXPECT_EQ(in.IncludeScoring, true);
  EXPECT_EQ(in.SemanticWeight, 1);
  EXPECT_EQ(in.LexicalWeight, 0.5);
  RankByIntentInput off;
  off.IncludeScoring = false;
  // There is no upper limit at this step: 500 stays 500.
  off.TopK = 500;
  applyIntentDefaults(off);
  EXPECT_EQ(off.IncludeScoring, false);
  EXPECT_EQ(off.TopK, 500);
}

// ---- demand matrix ----

TEST(Matrix, GapRules) {
  auto builtIn = mergeDemandCategories({});
  auto withCustom = builtIn;
  // Both extras follow the 13 built-in categories, so "zero" is entry 13 and "ten" entry 14 while
  // neither is dropped. A target of 0 is the case where a plain gap / target would divide by zero.
  withCustom.push_back({"zero", "Zero", 0, {}, "", 1000});
  withCustom.push_back({"ten", "Ten", 10, {"a", "b"}, "", 1001});
  struct Case {
    std::string name;
    std::vector<MergedDemandCategory> cats;
    std::map<std::string, std::int64_t> current;
    double minGap;
    std::size_t size;
    std::function<void(const std::vector<MatrixEntry>&)> check;
  };
  // A category stays while its ratio is at least the minimum. For "ten", 9 in stock gives 1 / 10 =
  // 0.1 and stays, 10 gives 0 and is dropped. A surplus of 14 counts as gap 0, not -4, so it
  // returns only under a negative minimum.
  const std::vector<Case> cases = {
      {"no stock: every built-in wholly short", builtIn, {}, 0.1, 13,
       [](const auto& m) {
         // With nothing in stock the gap equals the target, so the ratio is 1 whatever the target
         // is.
         for (const auto& e : m) EXPECT_EQ(e.GapRatio, 1);
         EXPECT_EQ(m[0].Query, "Cargo Vans cargo van transit promaster sprinter");
         // This category has no search terms, so its query is the bare name.
         EXPECT_EQ(m[5].Query, "Affordable <9K");
       }},
      {"target 0 dropped at the default minimum", withCustom, {{"ten", 0}}, 0.1, 14,
       [](const auto& m) { EXPECT_EQ(m.back().Key, "ten"); }},
      {"9 of 10: ratio 0.1 stays", withCustom, {{"ten", 9}}, 0.1, 14,
       [](const auto& m) {
         EXPECT_EQ(m.back().Gap, 1);
         EXPECT_EQ(m.back().GapRatio, 0.1);
       }},
      {"10 of 10: dropped", withCustom, {{"ten", 10}}, 0.1, 13, nullptr},
      {"over target: gap 0", withCustom, {{"ten", 14}}, -1, 15,
       [](const auto& m) { EXPECT_EQ(m.back().Gap, 0); }},
      {"minivan at its target", builtIn, {{"minivan", 3}}, 0.1, 12,
       [](const auto& m) {
         for (const auto& e : m) EXPECT_NE(e.Key, "minivan");
       }},
      {"negative minimum keeps target 0", withCustom, {}, -0.5, 15,
       [](const auto& m) { EXPECT_EQ(m[13].Key, "zero"); }},
  };
  for (const auto& c : cases) {
    auto m = buildDemandMatrix(c.cats, c.current, c.minGap);
    EXPECT_EQ(m.size(), c.size) << c.name;
    if (c.check) c.check(m);
  }
  auto j = matrixJSON(buildDemandMatrix(builtIn, {{"cargo-vans", 2}}, 0.1));
  // 2 of 5 in stock leaves a gap of 3, and 3 / 5 = 0.6.
  EXPECT_EQ(j[0], Json({{"key", "cargo-vans"}, {"name", "Cargo Vans"}, {"target", 5}, {"current", 2}, {"gap", 3},
                        {"gapRatio", 0.6}, {"query", "Cargo Vans cargo van transit promaster sprinter"}}));
}

TEST(Matrix, InMemoryTopCarGainsItsShare) {
  RankByDemandMatrixInput in;
  applyMatrixDefaults(in);
  // Built by hand as 1 of 5 in stock, so the gap is 4 and the ratio 0.8, which becomes the
  // category's weight.
  std::vector<MatrixEntry> matrix = {{"hybrid", "Hybrid", 5, 1, 4, 0.8, {"prius"}, "Hybrid prius"}};
  std::vector<InventoryCarLite> cars(3);
  cars[0].id = "a";
  cars[0].model = "Camry";
  cars[1].id = "b";
  cars[1].model = "Prius";
  cars[2].id = "c";
  cars[2].model = "Prius";
  // Texts and cars are matched by position, so both lists need the same length and order.
  std::vector<std::string> texts = {"Camry", "Prius", "Prius"};
  TextIndex ix(texts);
  Json env = matrixInMemoryEnvelope(in, matrix, cars, ix, "local", "sparse+bm25");
  EXPECT_EQ(env["searchMode"], "in-memory-matrix");
  const Json& r = env["results"];
  ASSERT_EQ(r.size(), 2u);  // the repeated text goes to its first car only
  EXPECT_EQ(r[0]["inventoryCarId"], "b");
  // The best hit of a category earns the ratio times 1/61, here about 0.0131. The check allows for
  // rounding, because 0.8 / 61 and 0.8 * (1 / 61) may differ in the last bit.
  EXPECT_DOUBLE_EQ(r[0]["demandScore"].get<double>(), 0.8 / 61);
  EXPECT_EQ(r[0]["categoryMatches"][0], Json({{"key", "hybrid"}, {"name", "Hybrid"}, {"gapRatio", 0.8},
                                               {"contribution", 0.8 * (1.0 / 61)}, {"semanticRank", nullptr},
                                               {"lexicalRank", nullptr}}));
  // the demand of the short category (4 of 5) is not the car's own: no car has a key here
  EXPECT_TRUE(r[0]["boosts"].is_null());
}

TEST(Matrix, DatabasePath) {
  Fixture f("", "sk");
  f.db->On("GET", "/demand_category_config?", JsonAnswer(200, Json::array()));
  // Two reads hit the same table and are told apart by their first parameter: this one counts
  // stock, the later one fetches the ranked cars by id. "x" counts as one minivan; "y" has an
  // empty key and counts for no category.
  f.db->On("GET", "/inventory_car?dealership_id", JsonAnswer(200, Json::array({{{"id", "x"}, {"demand_category_key", "minivan"}},
                                                                                 {{"id", "y"}, {"demand_category_key", ""}}})));
  f.db->On("POST", "/v1/embeddings", [](const net::OutRequest& r) -> Result<net::OutResponse> { return openAIVectors(r); });
  // The keys are positions in the matrix, written as text. "0" is cargo vans and "10" minivans;
  // "99" lies past the 13 entries and "x" is no number, so their large contributions must not show
  // up.
  Json scores = {{"0", {{"rrf_score", 0.03}, {"semantic_rank", 1}, {"lexical_rank", 2}, {"contribution", 0.01}}},
                 {"10", {{"rrf_score", 0.03}, {"semantic_rank", 3}, {"lexical_rank", nullptr}, {"contribution", 0.02}}},
                 {"99", {{"contribution", 5}}},
                 {"x", {{"contribution", 5}}}};
  // "x" comes twice, with "z" between. With a TopK of 1 the result is "x" with the values of its
  // second row, although its 0.3 is below the 0.4 of "z".
  f.db->On("POST", "/rpc/demand_matrix_search",
           JsonAnswer(200, Json::array({{{"inventory_car_id", "x"}, {"demand_score", 0.5}, {"text_content", "old"},
                                         {"category_scores", Json::object()}},
                                        {{"inventory_car_id", "z"}, {"demand_score", 0.4}, {"text_content", "Z"},
                                         {"category_scores", Json::object()}},
                                        {{"inventory_car_id", "x"}, {"demand_score", 0.3}, {"text_content", "X car"},
                                         {"category_scores", scores}}})));
  f.db->On("GET", "/inventory_car?id=in", JsonAnswer(200, Json::array({car("x", 2000, "Honda", "Odyssey",
                                                                           {{"demand_category_key", "minivan"}})})));
  RankByDemandMatrixInput in;
  in.TopK = 1;
  auto out = RunTask(f.svc->RankByDemandMatrix(nullptr, f.client, kScope, in));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["searchMode"], "pgvector-matrix");
  EXPECT_EQ((*out)["provider"], "openai");
  EXPECT_EQ((*out)["matrix"].size(), 13u);
  EXPECT_EQ((*out)["matrix"][10]["current"], 1);  // minivan: 1 of 3
  Json rpc = Json::parse(f.db->Seen("POST", "/rpc/demand_matrix_search")[0].body);
  EXPECT_EQ(rpc["p_texts"].size(), 13u);
  EXPECT_EQ(rpc["p_texts"][0], "Cargo Vans cargo van transit promaster sprinter");
  // One minivan of three is in stock, so the weight passed on is the gap ratio (3 - 1) / 3.
  EXPECT_EQ(rpc["p_gap_weights"][10], 2.0 / 3);
  EXPECT_EQ(rpc["match_count"], 1);
  // The first query, from "Cargo Vans" to "sprinter", has 47 characters, so its vector stands
  // first, in matrix order.
  EXPECT_EQ(rpc["p_embeddings"].get<std::string>().substr(0, 9), "[[47,1],[");
  EXPECT_NE(f.db->Seen("GET", "/inventory_car?id=in")[0].url.find("/inventory_car?id=in.%28x%29&select="),
            std::string::npos);
  const Json& r = (*out)["results"];
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["car"], "X car");  // the later row of the car counts
  EXPECT_EQ(r[0]["demandScore"], 0.3);
  ASSERT_EQ(r[0]["categoryMatches"].size(), 2u);  // positions 99 and "x" skipped
  // Matches are sorted by contribution, so 0.02 at position 10 comes before 0.01 at position 0.
  EXPECT_EQ(r[0]["categoryMatches"][0]["key"], "minivan");  // position 10, the larger contribution
  EXPECT_EQ(r[0]["categoryMatches"][0]["semanticRank"], 3);
  EXPECT_EQ(r[0]["categoryMatches"][1]["key"], "cargo-vans");
  EXPECT_EQ(r[0]["boosts"][0]["rule"], "demand:minivan");
  EXPECT_NEAR(r[0]["boosts"][0]["value"].get<double>(), 0.02, 1e-12);  // (3 - 1) / 3 x 0.03
}

TEST(Matrix, FallbacksAndEmptyMatrix) {
  struct Case {
    std::string name, gemini, mode;
    std::function<void(RoutedClient&)> script;
    std::string provider, model;
  };
  // Labels follow another rule than in ranking by intent: a configured provider is named even when
  // lexical mode skipped it or its embedding failed. "local" appears only when there is none.
  const std::vector<Case> cases = {
      {"no provider", "", "hybrid", nullptr, "local", "sparse+bm25"},
      {"lexical with a provider: its labels", "g", "lexical", nullptr, "gemini", "gemini-embedding-001"},
      {"embedding fails", "g", "hybrid", [](RoutedClient& h) { h.On("POST", ":embedContent", Answer(500, "")); },
       "gemini", "gemini-embedding-001"},
      {"procedure fails", "g", "hybrid",
       [](RoutedClient& h) {
         h.On("POST", ":embedContent", JsonAnswer(200, {{"embedding", {{"values", {1}}}}}));
         h.On("POST", "/rpc/demand_matrix_search", Answer(500, "x"));
       },
       "gemini", "gemini-embedding-001"},
  };
  for (const auto& c : cases) {
    Fixture f(c.gemini);
    if (c.script) c.script(*f.db);
    f.db->On("GET", "/demand_category_config?", JsonAnswer(200, Json::array()));
    f.db->On("GET", "/inventory_car?", JsonAnswer(200, Json::array({car("a", 2017, "Toyota", "Prius"),
                                                                    car("b", 2019, "Ford", "Transit")})));
    RankByDemandMatrixInput in;
    in.Mode = c.mode;
    // Any override replaces the stock count as a whole, so the categories not listed here are
    // taken as having nothing in stock.
    in.CategoryOverrides = {{"cargo-vans", 0}};
    auto out = RunTask(f.svc->RankByDemandMatrix(nullptr, f.client, kScope, in));
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ((*out)["searchMode"], "in-memory-matrix") << c.name;
    EXPECT_EQ((*out)["provider"], c.provider) << c.name;
    EXPECT_EQ((*out)["model"], c.model) << c.name;
    EXPECT_EQ((*out)["count"], 2) << c.name;
    // overrides: no stock read, only the inventory of the in-memory path
    EXPECT_EQ(f.db->Seen("GET", "select=id%2Cdemand_category_key").size(), 0u) << c.name;
    if (c.mode == "lexical") {
      // Provider calls and procedure calls are both POST requests, so an empty list shows that
      // lexical mode made neither.
      EXPECT_TRUE(f.db->Seen("POST", "").empty());
    }
  }

  Fixture f("g");
  f.db->On("GET", "/demand_category_config?", JsonAnswer(200, Json::array()));
  RankByDemandMatrixInput in;
  // Every category is set to its own target, so all gaps are 0 and the matrix comes out empty. The
  // answer is then a success labelled "none", although a provider key is present.
  for (const auto& c : defaultDemandCategories()) in.CategoryOverrides.push_back({c.Key, c.Target});
  auto out = RunTask(f.svc->RankByDemandMatrix(nullptr, f.client, kScope, in));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Json({{"matrix", Json::array()}, {"searchMode", "none"}, {"provider", "none"}, {"model", "none"},
                        {"count", 0}, {"results", Json::array()}}));
}

// The categories and the stock count are needed to build the matrix at all, so a failure of either
// read is returned and no fallback is tried.
TEST(Matrix, ReadFailuresAreReturned) {
  Fixture f;
  f.db->On("GET", "/demand_category_config?", Answer(500, "cats"));
  EXPECT_EQ(RunTask(f.svc->RankByDemandMatrix(nullptr, f.client, kScope, {})).error().text(), "supabase 500: cats");
  Fixture g;
  g.db->On("GET", "/demand_category_config?", JsonAnswer(200, Json::array()));
  g.db->On("GET", "/inventory_car?", Answer(500, "stock"));
  EXPECT_EQ(RunTask(g.svc->RankByDemandMatrix(nullptr, g.client, kScope, {})).error().text(), "supabase 500: stock");
}

// A minimum ratio that was not set becomes 0.1, while a negative one is kept. That matters because
// a negative minimum is the way to ask for categories without a gap too.
TEST(Matrix, Defaults) {
  RankByDemandMatrixInput in;
  applyMatrixDefaults(in);
  EXPECT_EQ(in.TopK, 50);
  EXPECT_EQ(in.MinGapRatio, 0.1);
  EXPECT_EQ(in.Mode, "hybrid");
  EXPECT_EQ(in.Provider, "gemini");
  RankByDemandMatrixInput neg;
  neg.MinGapRatio = -0.2;
  applyMatrixDefaults(neg);
  EXPECT_EQ(neg.MinGapRatio, -0.2);
}

}  // namespace
}  // namespace tw::ai
