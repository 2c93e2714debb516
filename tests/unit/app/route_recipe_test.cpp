// Adding a JSON route, as docs/architecture.md tells it, tried on a scratch
// route that is not shipped, in the three places a feature's route takes: the
// handler's header (the record, its declaration, the answer's shape and the
// operation's signature), the handler's source (the operation) and the row.
#include <gtest/gtest.h>

#include "app/openapi.hpp"
#include "app/routes.hpp"
#include "http/body.hpp"
#include "support/fake_connection.hpp"

namespace tw::scratch {

// ---- 1. the handler's header ----
struct EchoInput {
  std::string Name;
  std::optional<bool> Loud;
  std::vector<std::string> Tags;
};
// The one declaration: header-only, beside the operation that takes the record.
inline const http::JsonInput<EchoInput>& Declared(http::Input<EchoInput>) {
  using R = EchoInput;
  static const http::JsonInput<R> in{"EchoInput", &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::Name>("Name", "name", http::Need::Required),
                                      http::Field<&R::Loud>("Loud", "loud"),
                                      http::Field<&R::Tags>("Tags", "tags", http::Need::Optional,
                                                            {&Config::VinBatchMax})}};
  return in;
}
inline const http::Shape& EchoAnswerShape() {
  static const http::Shape shape{"EchoAnswer", "", {{"name", http::ShapeType::String}}};
  return shape;
}

struct EchoHandler {
  Task<Result<http::Reply>> Echo(EchoInput in, const http::Facts&, http::ClientGone) const;
};

// ---- 2. the handler's source ----
Task<Result<http::Reply>> EchoHandler::Echo(EchoInput in, const http::Facts&, http::ClientGone) const {
  Json out{{"name", in.Name}};
  if (in.Loud) out["loud"] = *in.Loud;
  if (!in.Tags.empty()) out["tags"] = in.Tags.size();
  co_return http::JsonReply(200, out);
}

}  // namespace tw::scratch

namespace tw::app {
namespace {

using scratch::EchoHandler;

// ---- 3. the row (in the route table the factory is op<kFeature, &EchoHandler::Echo>) ----
const RouteRow& scratchRow() {
  static const RouteRow row{"POST", "/v1/scratch/echo", "Echo a name", {Guard::User}, BodyKind::Json,
                            std::nullopt,
                            RouteHandler{nullptr, http::OperationRecord<&EchoHandler::Echo>(),
                                         http::OperationDecodes<&EchoHandler::Echo>()},
                            RouteDoc{"scratch", "Answers the name it was given.",
                                     {{200, "The name", &scratch::EchoAnswerShape()}}}};
  return row;
}

std::pair<int, std::string> post(std::string body, std::int64_t limit = 1 << 20, std::int64_t maxTags = 1000) {
  Config cfg;
  cfg.MaxJSONBodyBytes = limit;
  cfg.VinBatchMax = maxTags;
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
    std::int64_t maxTags = 1000;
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
      // the item bound the declaration names, read from the settings
      {R"({"name":"ada","tags":["a","b"]})", 1 << 20, 200, R"({"name":"ada","tags":2})", 2},
      {R"({"name":"ada","tags":["a","b","c"]})", 1 << 20, 400,
       R"({"error":"tags holds 3 items; at most 2 are allowed"})", 2},
      // the binder's checks come first
      {R"({"name":"ada","tags":["a","b",7]})", 1 << 20, 400,
       R"({"error":"json: cannot unmarshal array into Go struct field EchoInput.tags of type []string"})", 2},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.body, c.limit, c.maxTags);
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
  EXPECT_EQ(schema["properties"]["tags"]["maxItems"], 1000);  // the setting's default
  EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/EchoAnswer");
}

}  // namespace
}  // namespace tw::app
