// Adding a JSON route, as docs/architecture.md tells it, tried on a scratch
// route that is not shipped: the input declaration, the operation, the row.
#include <gtest/gtest.h>

#include "app/openapi.hpp"
#include "app/routes.hpp"
#include "http/body.hpp"
#include "support/fake_connection.hpp"

namespace tw::scratch {

// 1. The input record and its one declaration (the feature's records file).
struct EchoInput {
  std::string Name;
  std::optional<bool> Loud;
};
const http::JsonInput<EchoInput>& Declared(http::Input<EchoInput>) {
  using R = EchoInput;
  static const http::JsonInput<R> in{"EchoInput", &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::Name>("Name", "name", http::Need::Required),
                                      http::Field<&R::Loud>("Loud", "loud")}};
  return in;
}

// 2. The operation (the feature's handler).
struct EchoHandler {
  Task<Result<http::Reply>> Echo(EchoInput in, const http::Facts&, http::ClientGone) const {
    Json out{{"name", in.Name}};
    if (in.Loud) out["loud"] = *in.Loud;
    co_return http::JsonReply(200, out);
  }
};

}  // namespace tw::scratch

namespace tw::app {
namespace {

using scratch::EchoHandler;

// 3. The row (in the route table the factory is op<kFeature, &EchoHandler::Echo>).
const RouteRow& scratchRow() {
  static const RouteRow row{"POST", "/v1/scratch/echo", "Echo a name", {Guard::User}, BodyKind::Json,
                            std::nullopt,
                            RouteHandler{nullptr, http::OperationRecord<&EchoHandler::Echo>(),
                                         http::OperationDecodes<&EchoHandler::Echo>()},
                            RouteDoc{"scratch"}};
  return row;
}

std::pair<int, std::string> post(std::string body, std::int64_t limit = 1 << 20) {
  Config cfg;
  cfg.MaxJSONBodyBytes = limit;
  http::Handler h = http::Operate<&EchoHandler::Echo>(std::make_shared<const EchoHandler>(), cfg);
  http::testing::FakeConnection conn;
  conn.body = std::move(body);
  http::bhttp::request_header<> head;
  head.method(http::bhttp::verb::post);
  head.target("/v1/scratch/echo");
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        http::Context ctx(head, conn);
        co_await h(ctx);
      },
      asio::detached);
  ioc.run();
  return {conn.status, conn.out};
}

TEST(RouteRecipe, TheDeclarationDecodesTheBodyAndTheOperationAnswers) {
  struct Case {
    std::string body;
    std::int64_t limit;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"ada"})", 1 << 20, 200, R"({"name":"ada"})"},
      {R"({"name":"ada","loud":false})", 1 << 20, 200, R"({"loud":false,"name":"ada"})"},
      {R"({"name":"ada","loud":null})", 1 << 20, 200, R"({"name":"ada"})"},
      {R"({})", 1 << 20, 400,
       R"({"error":"Key: 'EchoInput.Name' Error:Field validation for 'Name' failed on the 'required' tag"})"},
      {R"({"name":"ada","loud":"yes"})", 1 << 20, 400,
       R"({"error":"json: cannot unmarshal string into Go struct field EchoInput.loud of type bool"})"},
      {"", 1 << 20, 400, R"({"error":"EOF"})"},
      // the limit the declaration names, read from the settings
      {R"({"name":"a long name"})", 8, 413, R"({"error":"http: request body too large"})"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.body, c.limit);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(answer, c.answer) << c.body;
  }
}

TEST(RouteRecipe, TheRowDocumentsTheDeclaredRecord) {
  const OJson doc = BuildOpenApiDocument({scratchRow()});
  const OJson& op = doc["paths"]["/scratch/echo"]["post"];
  EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/EchoInput");
  const OJson& schema = doc["components"]["schemas"]["EchoInput"];
  EXPECT_EQ(schema["required"], OJson::parse(R"(["name"])"));
  EXPECT_EQ(schema["properties"]["loud"]["type"], OJson::parse(R"(["boolean","null"])"));
  EXPECT_EQ(schema["properties"]["name"]["type"], OJson::parse(R"(["string","null"])"));
}

}  // namespace
}  // namespace tw::app
