// The onboarding handler: bodies decoded before the service is called, the join
// and invite refusals recognised by identity (also wrapped), optional answer
// members left out.
#include "onboarding/onboarding_handler.hpp"

#include <gtest/gtest.h>

#include "http/context.hpp"
#include "support/fake_connection.hpp"

namespace tw::onboarding {
namespace {

// Stands in for the service behind the handler. The overrides are const, so the counters and
// recorded arguments must be mutable. Tests read them after serve returns to see whether the
// service was reached and with which values.
struct FakeRunner : OnboardingRunner {
  mutable int calls = 0;
  mutable std::string userID, email, inviteCode;
  // When set, the methods that go through answer return this error. SeedChat and
  // ResolveSignupIntent have no Result to carry it, so they ignore it.
  std::optional<Error> fail;
  SeedChatResponse seed;

  // Counts the call before looking at fail, so a refused call still shows as one that reached the
  // service. A zero count therefore means the handler stopped earlier.
  template <class T>
  Result<T> answer(T v) const {
    ++calls;
    if (fail) return std::unexpected(*fail);
    return v;
  }
  Task<Result<BootstrapProfileResponse>> BootstrapProfile(Cancel, std::string u, std::string e) const override {
    userID = u, email = e;
    co_return answer(BootstrapProfileResponse{true});
  }
  Task<Result<CompleteResponse>> Complete(Cancel, std::string, CompleteInput) const override {
    co_return answer(CompleteResponse{"/dashboard"});
  }
  Task<Result<CreateInviteResponse>> CreateInvite(Cancel, std::string, CreateInviteInput) const override {
    co_return answer(CreateInviteResponse{"ABCDEFGHJK", std::nullopt});
  }
  Task<Result<CreateTenantResponse>> CreateTenantAndDealership(Cancel, std::string, CreateTenantInput) const override {
    co_return answer(CreateTenantResponse{"t", "d"});
  }
  Task<Result<JoinExistingTenantResponse>> JoinExistingTenant(Cancel, std::string u, std::string e,
                                                              JoinExistingTenantInput in) const override {
    // The code is kept exactly as it arrives, which lets a test see whether the handler trimmed
    // it.
    userID = u, email = e, inviteCode = in.InviteCode;
    co_return answer(JoinExistingTenantResponse{"t", std::nullopt, "member"});
  }
  // Returns bare Json, not a Result, so it bypasses answer and has to count the call itself.
  Task<Json> ResolveSignupIntent(Cancel, std::string e, std::string code) const override {
    ++calls;
    email = e, inviteCode = code;
    co_return Json{{"mode", "create"}};
  }
  Task<Result<SaveFormResponse>> SaveForm(Cancel, std::string, SaveFormInput) const override {
    co_return answer(SaveFormResponse{"phase1"});
  }
  // Hands back whatever the test put in seed, so one fake can show answers with different optional
  // members present.
  Task<SeedChatResponse> SeedChat(Cancel, std::string, SeedChatInput) const override {
    ++calls;
    co_return seed;
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

// A route's handler, made as the route table makes it.
using Op = http::Handler (*)(std::shared_ptr<const OnboardingHandler>, const Config&);
// Picks the http::Operate instance for one handler method. Route stays null for operations that
// need nothing from the target; ResolveSignupIntent passes a function there that reads its input
// from the query.
template <auto O, auto Route = nullptr>
constexpr Op op = &http::Operate<O, Route>;

// Runs one POST through a handler and returns the status and body written to the fake connection.
// It blocks until the coroutine has finished, so callers can check the fake service straight
// afterwards.
Answer serve(const FakeRunner& svc, Op op, std::string body, std::string target = "/") {
  http::testing::FakeConnection conn;
  conn.body = std::move(body);
  http::bhttp::request_header<> head;
  head.method(http::bhttp::verb::post);
  head.target(target);
  // The deleter does nothing because svc belongs to the calling test. The shared pointer only
  // lends it to the handler, so svc must outlive this call, which it does as ioc.run() ends before
  // the return.
  auto h = std::make_shared<const OnboardingHandler>(
      std::shared_ptr<const OnboardingRunner>(&svc, [](const OnboardingRunner*) {}));
  Config cfg;
  // 1 << 20 is 1,048,576 bytes, far above the bodies used here, so the size limit plays no part in
  // the results.
  cfg.MaxJSONBodyBytes = 1 << 20;
  http::Handler handler = op(h, cfg);
  asio::io_context ioc;
  // The lambda captures the locals by reference. That holds because ioc.run() below drives the
  // coroutine to its end while head, conn and handler are still alive.
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        http::Context ctx(head, conn);
        // The user facts are filled in by hand, as no sign-in step runs here. The join and
        // bootstrap operations pass this id and email on to the service.
        ctx.facts.user.id = "u-1";
        ctx.facts.user.email = "ana@corp.test";
        co_await handler(ctx);
      },
      asio::detached);
  ioc.run();
  return {conn.status, conn.out};
}

// Goes through the six operations that take a JSON body. An empty body and one with wrong member
// types must both give 400 with the call count still at zero, so nothing is changed by a request
// that could not be decoded.
TEST(OnboardingHandler, BodyRefusedBeforeTheService) {
  const Op ops[] = {op<&OnboardingHandler::SaveForm>,     op<&OnboardingHandler::CreateTenantAndDealership>,
                    op<&OnboardingHandler::CreateInvite>, op<&OnboardingHandler::JoinExistingTenant>,
                    op<&OnboardingHandler::SeedChat>,     op<&OnboardingHandler::Complete>};
  for (Op op : ops) {
    FakeRunner svc;
    auto a = serve(svc, op, "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"EOF"})");
    // One body serves all the operations: it puts a number in string members of several inputs, so
    // each operation finds at least one member it cannot decode.
    EXPECT_EQ(serve(svc, op, R"({"inviteCode":1,"sessionKey":1,"summaryMd":1,"role":1,"firstName":1})").status, 400);
    EXPECT_EQ(svc.calls, 0);
  }
  FakeRunner svc;
  // A fraction does not fit the whole-number hour count, so it is refused rather than rounded.
  EXPECT_EQ(serve(svc, op<&OnboardingHandler::CreateInvite>, R"({"expiresInHours":1.5})").status, 400);
  EXPECT_EQ(serve(svc, op<&OnboardingHandler::CreateTenantAndDealership>, R"({"singleLocation":1})").body,
            R"({"error":"json: cannot unmarshal number into Go struct field CreateTenantInput.singleLocation of type bool"})");
  EXPECT_EQ(svc.calls, 0);
}

// Each join refusal has its own status and a fixed message for the user. The match is on the
// error's identity: the wrapped ErrJoinInviteUsed still gives its message without the "join"
// prefix, while an unknown error gives 500 with its full text, wrap prefix included.
TEST(OnboardingHandler, JoinRefusalsByIdentity) {
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {Error(ErrJoinInvalidInvite), 400, R"({"error":"Invalid invite code."})"},
      {Error(ErrJoinInviteUsed).Wrap("join"), 400, R"({"error":"This invite code has already been used."})"},
      {Error(ErrJoinInviteExpired), 400, R"({"error":"This invite code has expired."})"},
      {Error(ErrJoinInviteEmailMismatch), 400, R"({"error":"This invite is pinned to a different email address."})"},
      {Error(ErrJoinDomainRequired), 400, R"({"error":"Domain-based join requires a work email."})"},
      {Error(ErrJoinNoDomainPeer), 403, R"({"error":"No matching organization member found for this tenant."})"},
      {Error(ErrJoinMissingTarget), 400, R"({"error":"Provide an invite code or a tenant id to join."})"},
      // the same text without the identity is just an error
      {Error("JOIN_INVALID_INVITE"), 500, R"({"error":"JOIN_INVALID_INVITE"})"},
      {Error("23505: duplicate").Wrap("membership_upsert"), 500, R"({"error":"membership_upsert: 23505: duplicate"})"},
  };
  for (const auto& c : cases) {
    FakeRunner svc;
    svc.fail = c.err;
    // A null invite code decodes without error, so the request gets as far as the service and the
    // error set in fail decides the answer.
    auto a = serve(svc, op<&OnboardingHandler::JoinExistingTenant>, R"({"inviteCode":null})");
    EXPECT_EQ(a.status, c.status) << c.err.text();
    EXPECT_EQ(a.body, c.body);
  }
  FakeRunner svc;
  // The blanks around X reach the service untouched, so any trimming is left to it. The absent
  // dealershipId is written as null here, not left out.
  auto a = serve(svc, op<&OnboardingHandler::JoinExistingTenant>, R"({"inviteCode":" X "})");
  EXPECT_EQ(a.body, R"({"tenantId":"t","dealershipId":null,"role":"member"})");
  EXPECT_EQ(svc.userID + "|" + svc.email + "|" + svc.inviteCode, "u-1|ana@corp.test| X ");
}

// A missing expiry is written as null. The forbidden error is wrapped in "create" and must still
// give 403 with the fixed text, while any unrecognised error falls through to 500.
TEST(OnboardingHandler, InviteAnswers) {
  FakeRunner svc;
  EXPECT_EQ(serve(svc, op<&OnboardingHandler::CreateInvite>, "{}").body, R"({"code":"ABCDEFGHJK","expiresAt":null})");
  svc.fail = Error(ErrCreateInviteForbidden).Wrap("create");
  auto a = serve(svc, op<&OnboardingHandler::CreateInvite>, "{}");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Only owners or admins can mint invite codes."})");
  svc.fail = Error("membership_lookup: boom");
  EXPECT_EQ(serve(svc, op<&OnboardingHandler::CreateInvite>, "{}").status, 500);
}

// Unlike dealershipId and expiresAt, which are sent as null, the absent reason or sessionId does
// not appear in the answer at all. Clients can therefore tell the two outcomes apart by which
// member is there.
TEST(OnboardingHandler, SeedLeavesAbsentMembersOut) {
  FakeRunner svc;
  svc.seed = SeedChatResponse{false, "no_tenant", std::nullopt};
  EXPECT_EQ(serve(svc, op<&OnboardingHandler::SeedChat>, "{}").body, R"({"seeded":false,"reason":"no_tenant"})");
  svc.seed = SeedChatResponse{true, std::nullopt, "id-1"};
  auto a = serve(svc, op<&OnboardingHandler::SeedChat>, R"({"sessionKey":"k"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"seeded":true,"sessionId":"id-1"})");
}

TEST(OnboardingHandler, IntentNeedsEmailAndBootstrapReadsNoBody) {
  FakeRunner svc;
  // A missing email, an empty one and a target with only an invite code are all refused before the
  // service is called.
  for (auto target : {"/i", "/i?email=", "/i?inviteCode=X"}) {
    auto a = serve(svc, op<&OnboardingHandler::ResolveSignupIntent, &SignupIntentQueryFrom>, "", target);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"email query parameter is required"})");
  }
  EXPECT_EQ(svc.calls, 0);
  // Query values are decoded on the way in: %2B becomes a plus, %40 an at sign, and a bare plus a
  // space. So +C1 arrives as " C1", with its leading blank kept.
  auto a = serve(svc, op<&OnboardingHandler::ResolveSignupIntent, &SignupIntentQueryFrom>, "", "/i?email=a%2Bb%40x.test&inviteCode=+C1");
  EXPECT_EQ(a.body, R"({"mode":"create"})");
  EXPECT_EQ(svc.email + "|" + svc.inviteCode, "a+b@x.test| C1");

  // The body is not JSON, yet the call succeeds, because bootstrap takes its id and email from the
  // signed-in user alone.
  a = serve(svc, op<&OnboardingHandler::BootstrapProfile>, "not json");
  EXPECT_EQ(a.body, R"({"created":true})");
  svc.fail = Error("lookup user_profile: 500: down");
  a = serve(svc, op<&OnboardingHandler::BootstrapProfile>, "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"lookup user_profile: 500: down"})");
}

}  // namespace
}  // namespace tw::onboarding
