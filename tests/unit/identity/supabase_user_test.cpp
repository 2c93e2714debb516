/*
 * Covers two halves of the user check against the auth service: turning its user JSON into the
 * stored record, and telling apart the ways the call can fail. BuildVerifiedUser is called
 * directly on parsed JSON. fetchUser is a coroutine, so it runs on a local io_context against
 * OneAnswer, a client with a fixed reply, and its error then goes to ClassifyUserCheckFailure.
 */
#include "identity/supabase_user.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The id falls back to sub when it is empty, yet the record keeps the empty id as it came. sub is
// always written from the chosen id, and missing metadata objects are filled with {}. Input with
// neither a usable id nor a usable sub is refused, as {"id":5,"sub":""} shows.
TEST(SupabaseUser, BuildsStoredRecord) {
  struct Case {
    const char* user;
    const char* id;     // "" = refused
    const char* email;
    const char* record;  // expected stored record
  } cases[] = {
      {R"({"id":"u1","email":"a@b.c","role":"authenticated"})", "u1", "a@b.c",
       R"({"app_metadata":{},"email":"a@b.c","id":"u1","role":"authenticated","sub":"u1","user_metadata":{}})"},
      // an empty id falls back to sub
      {R"({"id":"","sub":"s1"})", "s1", "",
       R"({"app_metadata":{},"email":"","id":"","sub":"s1","user_metadata":{}})"},
      // a non-string email counts as none; existing metadata, even null, stays
      {R"({"id":"u2","email":7,"app_metadata":null,"user_metadata":{"x":1}})", "u2", "",
       R"({"app_metadata":null,"email":"","id":"u2","sub":"u2","user_metadata":{"x":1}})"},
      // sub is overwritten with the id
      {R"({"id":"u3","sub":"other"})", "u3", "",
       R"({"app_metadata":{},"email":"","id":"u3","sub":"u3","user_metadata":{}})"},
      {R"({"id":5,"sub":""})", "", "", ""},
      {R"({})", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = BuildVerifiedUser(Json::parse(c.user));
    if (std::string(c.id).empty()) {
      ASSERT_FALSE(got) << c.user;
      EXPECT_EQ(got.error().text(), "missing user id");
      continue;
    }
    ASSERT_TRUE(got) << c.user;
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->email, c.email);
    // Compares serialized text, so the expected records must be compact with their keys in
    // ascending order.
    EXPECT_EQ(WriteJson(got->record), c.record);
  }
}

}  // namespace
}  // namespace tw

#include <boost/asio/co_spawn.hpp>
#include <deque>

#include "support/scripted_client.hpp"

namespace tw {
namespace {

// Gives the same reply to every Do call and ignores the request, so the outcome depends on the
// reply alone.
class OneAnswer : public net::HttpClient {
 public:
  explicit OneAnswer(Result<net::OutResponse> a) : answer(std::move(a)) {}
  Result<net::OutResponse> answer;
  Task<Result<net::OutResponse>> Do(net::OutRequest) override { co_return answer; }
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest, net::StreamOptions) override {
    co_return Fail("not used");
  }
};


// Each way the auth call can fail has its cause; the error text (and so the
// answer) is the same as before the causes were told apart.
TEST(SupabaseUser, FailureCauses) {
  struct Case {
    Result<net::OutResponse> answer;
    // Empty for a cancelled call: the client left, which is no failure of the auth service. For a
    // 401 the body decides between the key and the token, while a 500 with the same "Invalid API
    // key" message stays AuthError because the status is looked at first.
    std::optional<UserCheckFailure> cause;
    const char* text;
  } cases[] = {
      {Fail(Error(net::ErrDeadlineExceeded, "GET x: context deadline exceeded")), UserCheckFailure::AuthTimedOut,
       "supabase auth request failed: GET x: context deadline exceeded"},
      {Fail("GET x: Couldn't connect to server"), UserCheckFailure::AuthUnreachable,
       "supabase auth request failed: GET x: Couldn't connect to server"},
      {Fail(Error(net::ErrCanceled)), std::nullopt, "supabase auth request failed: context canceled"},
      {support::Response(401, R"({"message":"Invalid API key","hint":"Double check"})"), UserCheckFailure::AnonKeyRefused,
       "supabase auth returned 401"},
      {support::Response(401, R"({"message":"No API key found in request"})"), UserCheckFailure::AnonKeyRefused,
       "supabase auth returned 401"},
      {support::Response(403, R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT"})"), UserCheckFailure::TokenRefused,
       "supabase auth returned 403"},
      {support::Response(401, "not json"), UserCheckFailure::TokenRefused, "supabase auth returned 401"},
      {support::Response(500, R"({"message":"Invalid API key"})"), UserCheckFailure::AuthError, "supabase auth returned 500"},
      {support::Response(200, "[1,2]"), UserCheckFailure::UnreadableAnswer, "decode supabase user: not a JSON object"},
      {support::Response(200, "{"), UserCheckFailure::UnreadableAnswer, "decode supabase user: not a JSON object"},
  };
  for (auto& c : cases) {
    OneAnswer client(c.answer);
    // Starts empty so that a coroutine that never completed can be told from one that returned an
    // error.
    std::optional<Result<Json>> got;
    asio::io_context io;
    // Nothing runs until io.run() below. The client is used by the coroutine, so it has to outlive
    // that run.
    asio::co_spawn(io, fetchUser(client, "http://auth", "anon", "tok", std::chrono::milliseconds(5000), nullptr),
                   [&](std::exception_ptr e, Result<Json> r) {
                     // Rethrown out of io.run(), so an unexpected exception fails the test instead
                     // of passing for a result.
                     if (e) std::rethrow_exception(e);
                     got.emplace(std::move(r));
                   });
    io.run();
    // Both parts are needed: the call has finished, and it finished with an error.
    ASSERT_TRUE(got && !*got) << c.text;
    EXPECT_EQ(got->error().text(), c.text);
    EXPECT_EQ(ClassifyUserCheckFailure(got->error()), c.cause) << c.text;
  }
  // With an empty base URL the call must fail before the reply matters; the 200 here would
  // otherwise lead to a different outcome.
  OneAnswer unused(support::Response(200, "{}"));
  std::optional<Result<Json>> got;
  asio::io_context io;
  asio::co_spawn(io, fetchUser(unused, "", "anon", "tok", std::chrono::milliseconds(1), nullptr),
                 [&](std::exception_ptr, Result<Json> r) { got.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().text(), "supabase auth verifier is not configured");
  EXPECT_EQ(ClassifyUserCheckFailure(got->error()), UserCheckFailure::NotConfigured);
}

}  // namespace
}  // namespace tw
