/*
 * Sends bodies through a router to ServeJson over a fake connection and checks the status and text
 * that come back. A body is decoded by decodeEcho, passed with the request's facts to
 * EchoHandler::Greet, and the reply or error is turned into the answer. ErrorAnswer and Facts,
 * which that path relies on, are then checked directly.
 */
#include "http/body.hpp"

#include <gtest/gtest.h>

#include "support/fake_connection.hpp"
#include "http/router.hpp"

namespace tw::http {
namespace {

using testing::Serve;

constexpr ErrorIdentity ErrTeapot{"teapot", 418};
// Has no status of its own, so an answer built from it falls back to 500.
constexpr ErrorIdentity ErrPlain{"plain"};

struct Echo {
  std::string name;
};

Result<Echo> decodeEcho(std::string_view body) {
  static const RecordSpec spec{"Echo", {{"Name", "name", FieldType::String, true}}};
  auto v = BindJSON(body, spec);
  if (!v) return Fail(v.error());
  // A successful bind guarantees that the required "name" is there as a string, so get cannot
  // throw here.
  return Echo{(*v)["name"].get<std::string>()};
}

// Answers by the name it is given: an error of some kind, or a greeting with the
// caller the guard stage attached.
struct EchoHandler {
  Task<Result<Reply>> Greet(Echo in, const Facts& facts, ClientGone) const {
    if (in.name == "teapot") co_return Fail(Error(ErrTeapot).Wrap("brewing"));
    if (in.name == "plain") co_return Fail(Error(ErrPlain).Wrap("step"));
    co_return JsonReply(201, Json{{"hello", in.name}, {"by", facts.user.id}});
  }
};

TEST(JsonBody, AdapterAnswersEveryOutcome) {
  EchoHandler h;
  Router r;
  Handler who = [](Context& ctx) -> Task<void> {
    ctx.facts.user.id = "u1";
    co_return;
  };
  // The lambda and ServeJson refer to h, which therefore has to outlive every request served. The
  // limit is 32 bytes: {"name":"teapot"} has 17 and passes, while the long name makes 42 and is
  // answered 413 before any decoding result counts.
  r.Root().NewGroup("", {who}).POST("/echo", [&h](Context& ctx) {
    return ServeJson(ctx, 32, decodeEcho, &h, &EchoHandler::Greet);
  });
  struct Case {
    std::string body;
    int status;
    std::string out;  // "" = not compared
  } cases[] = {
      {R"({"name":"ana"})", 201, R"({"by":"u1","hello":"ana"})"},
      {R"({"name":"a very long name past the limit"})", 413, R"({"error":"http: request body too large"})"},
      {R"({"name":)", 400, ""},  // the JSON reader's own wording
      {R"({"name":""})", 400,
       R"({"error":"Key: 'Echo.Name' Error:Field validation for 'Name' failed on the 'required' tag"})"},
      // an error's identity decides its status, through any wrapping
      {R"({"name":"teapot"})", 418, R"({"error":"brewing: teapot"})"},
      {R"({"name":"plain"})", 500, R"({"error":"step: plain"})"},
  };
  for (const auto& c : cases) {
    auto ex = Serve(r, bhttp::verb::post, "/echo", {}, c.body);
    EXPECT_EQ(ex->conn.status, c.status) << c.body;
    if (!c.out.empty()) {
      EXPECT_EQ(ex->conn.out, c.out) << c.body;
    }
  }
}

TEST(JsonBody, ErrorAnswerTakesTheFirstIdentityWithAStatus) {
  // ErrPlain is passed over because it has no status, and ErrTeapot wins over ErrBadBody because
  // it was marked earlier.
  EXPECT_EQ(ErrorAnswer(Error(ErrPlain).Mark(ErrTeapot).Mark(ErrBadBody)).status, 418);
  EXPECT_EQ(ErrorAnswer(Error(ErrBodyTooLarge).Wrap("read")).status, 413);
  // The second argument is the status used when no identity supplies one.
  EXPECT_EQ(ErrorAnswer(Error("no identity"), 502).status, 502);
  EXPECT_EQ(ErrorAnswer(Error("no identity")).body, R"({"error":"no identity"})");
}

TEST(Facts, OneValuePerTypeReplacedBySetting) {
  Facts f;
  EXPECT_EQ(f.Get<Echo>(), nullptr);
  f.Set(Echo{"first"});
  f.Set(std::string("other type"));
  f.Set(Echo{"second"});
  ASSERT_NE(f.Get<Echo>(), nullptr);
  EXPECT_EQ(f.Get<Echo>()->name, "second");
  EXPECT_EQ(*f.Get<std::string>(), "other type");
}

}  // namespace
}  // namespace tw::http
