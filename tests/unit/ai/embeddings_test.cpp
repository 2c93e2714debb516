// Provider choice, the two wire formats and their answers, on a scripted client.
#include "ai/embeddings.hpp"

#include <gtest/gtest.h>

#include "ai/fakes.hpp"

namespace tw::ai {
namespace {

using testing::Answer;
using testing::JsonAnswer;
using testing::RoutedClient;
using support::RunTask;

// Checks how an embedding provider is chosen, what each one sends, and how its answers become
// vectors. Requests go to a RoutedClient that replies by method and URL and keeps what it was
// sent, so a test can inspect both the outgoing JSON and the parsed result. The base URLs given
// here name test hosts, and the fixed replies make the retry and error paths repeatable.
EmbeddingEndpoints endpoints(std::shared_ptr<RoutedClient> http) {
  return EmbeddingEndpoints{std::move(http), "http://gemini.test", "http://openai.test"};
}

// The preference is a wish, not a demand: "openai" without an OpenAI key falls back to Gemini, and
// the reverse. With no preference and both keys, Gemini wins. "local" gives no provider even when
// both keys are there.
TEST(Providers, Choice) {
  struct Case {
    std::string preferred, gemini, openai, name;  // "" name: none
  };
  const Case cases[] = {
      {"local", "g", "o", ""},
      {"gemini", "g", "o", "gemini"},
      {"openai", "g", "o", "openai"},
      {"openai", "g", "", "gemini"},
      {"gemini", "", "o", "openai"},
      {"", "g", "o", "gemini"},
      {"", "", "o", "openai"},
      {"other", "", "", ""},
      {"", " ", "", "gemini"},  // keys are used untrimmed
  };
  auto http = std::make_shared<RoutedClient>();
  for (const auto& c : cases) {
    auto p = ResolveEmbeddingProvider(c.preferred, c.gemini, c.openai, endpoints(http));
    // A null provider is compared as an empty name, so "none" can stand in the same table.
    EXPECT_EQ(p ? p->Name() : "", c.name) << c.preferred << "/" << c.gemini << "/" << c.openai;
  }
  auto g = ResolveEmbeddingProvider("", "g", "", endpoints(http));
  EXPECT_EQ(g->Model(), "gemini-embedding-001");
  // The cast to a reference throws std::bad_cast if another provider was chosen. The path gains
  // the "models/" prefix here, while "models/custom" below already has it and is left alone.
  EXPECT_EQ(dynamic_cast<GeminiProvider&>(*g).modelPath(), "models/gemini-embedding-001");
  EXPECT_EQ(ResolveEmbeddingProvider("", "", "o", endpoints(http))->Model(), "text-embedding-3-small");
  EXPECT_EQ(GeminiProvider("k", http, "x", "models/custom").modelPath(), "models/custom");
}

TEST(Providers, GeminiRetriesWithoutTaskTypeAndKeepsTheKeyOutOfTheURL) {
  auto http = std::make_shared<RoutedClient>();
  http->On("POST", ":embedContent", [](const net::OutRequest& r) -> Result<net::OutResponse> {
    Json body = Json::parse(r.body);
    // Refuses any request with a task type, so success is possible only if the provider tries
    // again without one.
    if (body.contains("taskType")) return JsonAnswer(400, {{"error", {{"message", "Invalid value at 'task_type'"}}}});
    return JsonAnswer(200, {{"embedding", {{"value", {0.5, "x", -1}}}}});  // "value" accepted, non-numbers 0
  });
  GeminiProvider g("secret-key", http, "http://gemini.test");
  auto v = RunTask(g.embedOne(nullptr, "2018 Honda Odyssey", "RETRIEVAL_QUERY"));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (Vector{0.5f, 0.0f, -1.0f}));
  ASSERT_EQ(http->requests.size(), 2u);
  for (const auto& r : http->requests) {
    EXPECT_EQ(r.url, "http://gemini.test/v1beta/models/gemini-embedding-001:embedContent");
    // The key travels in a header; in the URL it could end up in logs and error texts.
    EXPECT_EQ(r.url.find("secret-key"), std::string::npos);
    EXPECT_EQ(*net::FindHeader(r.headers, "x-goog-api-key"), "secret-key");
    EXPECT_EQ(*net::FindHeader(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(r.timeout, std::chrono::seconds(45));
  }
  Json first = Json::parse(http->requests[0].body);
  EXPECT_EQ(first, Json({{"model", "models/gemini-embedding-001"},
                         {"content", {{"parts", Json::array({{{"text", "2018 Honda Odyssey"}}})}}},
                         {"taskType", "RETRIEVAL_QUERY"}}));
  // The second attempt drops taskType, which is what lets the fake accept it.
  EXPECT_FALSE(Json::parse(http->requests[1].body).contains("taskType"));
}

TEST(Providers, GeminiFailures) {
  auto http = std::make_shared<RoutedClient>();
  http->On("POST", ":embedContent", Answer(403, "denied"));
  GeminiProvider g("k", http, "http://gemini.test");
  auto v = RunTask(g.embedOne(nullptr, "x", ""));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "gemini embedding failed: HTTP 403: denied");
  EXPECT_EQ(http->requests.size(), 1u);  // no task type: one attempt

  // several texts: one request each; the first failure ends the call
  auto many = std::make_shared<RoutedClient>();
  int calls = 0;
  many->On("POST", ":embedContent", [&](const net::OutRequest&) -> Result<net::OutResponse> {
    ++calls;
    // Calls 1 and 2 serve "a" and "b". Call 3 fails for "c", and so does its retry without a task
    // type, call 4; "d" is then not sent, and the two finished vectors are not returned.
    if (calls >= 3) return Fail("connection refused");
    return JsonAnswer(200, {{"embedding", {{"values", {1, 2}}}}});
  });
  GeminiProvider g2("k", many, "http://gemini.test");
  auto vs = RunTask(g2.Embed(nullptr, {"a", "b", "c", "d"}));
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().text(), "gemini embedding failed: connection refused");
  EXPECT_EQ(calls, 4);  // the third text's two attempts
  // Embed marks its texts as documents, while EmbedSearchQuery marks its text as a query.
  EXPECT_EQ(Json::parse(many->requests[0].body)["taskType"], "RETRIEVAL_DOCUMENT");
}

TEST(Providers, GeminiAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" means success
    Vector v;
  };
  // A "values" that is not an array gives way to "value". An empty array counts as an unexpected
  // answer rather than an empty vector, and errors quote the body so the cause can be read from
  // the text.
  const Case cases[] = {
      {200, R"({"embedding":{"values":[0.25,-1]}})", "", {0.25f, -1.0f}},
      {200, R"({"embedding":{"values":"x","value":[3]}})", "", {3.0f}},
      {200, R"({"embedding":{"values":[]}})", R"(unexpected Gemini response: {"embedding":{"values":[]}})", {}},
      {200, R"({"other":1})", R"(unexpected Gemini response: {"other":1})", {}},
      {429, "slow down", "HTTP 429: slow down", {}},
  };
  for (const auto& c : cases) {
    auto v = parseGeminiEmbedResponse(c.status, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.body;
      EXPECT_EQ(*v, c.v);
    } else {
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
  // Malformed JSON comes back as an error value, not as an exception.
  EXPECT_FALSE(parseGeminiEmbedResponse(200, "not json"));
}

TEST(Providers, OpenAI) {
  auto http = std::make_shared<RoutedClient>();
  // The reply lists index 1 before index 0 on purpose, to show that the vectors are put back in
  // the order of the inputs.
  http->On("POST", "/v1/embeddings",
           JsonAnswer(200, {{"data", Json::array({{{"index", 1}, {"embedding", {2.0}}}, {{"index", 0}, {"embedding", {1.0}}}})}}));
  OpenAIProvider o("sk", http, "http://openai.test");
  auto vs = RunTask(o.Embed(nullptr, {"a", "b"}));
  ASSERT_TRUE(vs) << vs.error().text();
  // "a" gets the vector of index 0, {1}, although it came second in the reply.
  EXPECT_EQ(*vs, (std::vector<Vector>{{1.0f}, {2.0f}}));
  const auto& r = http->requests[0];
  EXPECT_EQ(r.url, "http://openai.test/v1/embeddings");
  EXPECT_EQ(*net::FindHeader(r.headers, "Authorization"), "Bearer sk");
  EXPECT_EQ(r.timeout, std::chrono::seconds(60));
  // Both texts share one request here, whereas Gemini is sent one request per text.
  EXPECT_EQ(Json::parse(r.body), Json({{"model", "text-embedding-3-small"}, {"input", {"a", "b"}}, {"dimensions", 768}}));

  EXPECT_EQ(parseOpenAIEmbedResponse(429, R"({"error":"rate"})").error().text(), R"(HTTP 429: {"error":"rate"})");
  EXPECT_EQ(parseOpenAIEmbedResponse(200, R"({"data":[]})").error().text(), R"(unexpected OpenAI response: {"data":[]})");
  // An index of the wrong type is refused, since without it the vector could not be matched to its
  // text.
  EXPECT_FALSE(parseOpenAIEmbedResponse(200, R"({"data":[{"index":"0"}]})"));
  EXPECT_FALSE(parseOpenAIEmbedResponse(200, "{"));
}

TEST(Providers, SearchQuery) {
  auto http = std::make_shared<RoutedClient>();
  http->On("POST", "/v1/embeddings", JsonAnswer(200, {{"data", Json::array({{{"index", 0}, {"embedding", {0.5}}}})}}));
  http->On("POST", ":embedContent", JsonAnswer(200, {{"embedding", {{"values", {0.75}}}}}));
  auto openai = std::make_shared<OpenAIProvider>("sk", http, "http://openai.test");
  auto q = RunTask(EmbedSearchQuery(nullptr, openai, "family hauler"));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, Vector{0.5f});
  // back() is the latest request, as both providers record into the same client. A single query is
  // still sent as a list of one.
  EXPECT_EQ(Json::parse(http->requests.back().body)["input"], Json({"family hauler"}));

  auto gemini = std::make_shared<GeminiProvider>("k", http, "http://gemini.test");
  auto g = RunTask(EmbedSearchQuery(nullptr, gemini, "family hauler"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, Vector{0.75f});
  EXPECT_EQ(Json::parse(http->requests.back().body)["taskType"], "RETRIEVAL_QUERY");
}

// Numbers are written in the shortest form that gives the same float, so 0.1f is "0.1" and not the
// longer digits it has as a double. Exponents have no padding zero: 1e-7, not 1e-07.
TEST(Providers, VectorText) {
  EXPECT_EQ(VectorJSON({}), "[]");
  EXPECT_EQ(VectorJSON({0.1f, -0.2f, 1.0f, 0.0f}), "[0.1,-0.2,1,0]");
  EXPECT_EQ(VectorJSON({1e-7f, 3e21f}), "[1e-7,3e+21]");
  EXPECT_EQ(VectorsJSON({{0.5f}, {}}), "[[0.5],[]]");
}

}  // namespace
}  // namespace tw::ai
