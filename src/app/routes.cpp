/*
 * Holds the server's route table and mounts it on the router. A row joins method, path, guards,
 * body kind, the reply for an absent feature, a handler factory and a document. RegisterRoutes()
 * calls each factory with the built features: a handler is mounted behind the row's guards, while
 * a null result leads to a fixed 503 or to no route. GuardStages builds a guard's stage when a row
 * first needs it and shares it among the rows. The API document is made from the same Routes()
 * table, so editing a row changes both what is served and what is described.
 */
#include "app/routes.hpp"

#include <stdexcept>

#include "ai/ai_handler.hpp"
#include "app/api_doc.hpp"
#include "core/text.hpp"
#include "identity/jwks.hpp"
#include "identity/supabase_jwt.hpp"
#include "identity/supabase_user.hpp"
#include "identity/token_cache.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "onboarding/onboarding_handler.hpp"
#include "onboarding/onboarding_types.hpp"
#include "photos/photo_records.hpp"
#include "photos/photos_handler.hpp"
#include "runlist/runlist_handler.hpp"
#include "ai/embeddings.hpp"
#include "vin/vin_batch.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_handler.hpp"

namespace tw::app {
namespace {

// These pairs go both into the live 503 reply and into the document's example. The error text is
// the same for all of them, so the code is what tells a client which feature is absent.
constexpr Unavailable kNoHandler{"handler_not_configured",
                                 "This local API route is registered but its handler was not configured."};
constexpr Unavailable kNoPhotos{"photos_storage_not_configured",
                                "Photo upload routes require local MinIO storage configuration."};
constexpr Unavailable kNoAI{"ai_provider_not_configured",
                            "AI ranking and embedding routes require a locally configured Gemini or OpenAI provider key."};
// This and the two below belong to rows whose factory is never(), so their 503 does not depend on
// the configuration.
constexpr Unavailable kWipeDisabled{
    "admin_wipe_disabled",
    "Tenant wipe is disabled in the local desktop API because it requires privileged service-role access."};
constexpr Unavailable kSkillsDisabled{"ai_global_skills_disabled",
                                      "Global AI skill writes are disabled in the local desktop API because they "
                                      "require privileged service-role access."};
constexpr Unavailable kNotificationsDisabled{"ai_notifications_disabled",
                                             "AI notification writes are disabled in the local desktop API because "
                                             "they require privileged service-role access."};

// An operation of a feature held in RouterDeps: its input decoded as the
// operation's types declare it (route input by Route, the body by its record's
// declaration), its outcome answered. Null when the feature is absent.
template <auto Feature, auto Op, auto Route>
http::Handler operate(const RouterDeps& d) {
  // A copy of the pointer is taken, so moving it into the handler leaves the one in RouterDeps for
  // the next row of the same feature.
  auto feature = d.*Feature;
  if (!feature) return nullptr;
  return http::Operate<Op, Route>(std::move(feature), *d.cfg);
}
// Ties a factory to the description of the request it decodes. Both come from the same Op and
// Route, so the documented body or form is the one the handler reads. Route stays nullptr for
// operations that take nothing from the path or query.
template <auto Feature, auto Op, auto Route = nullptr>
constexpr RouteHandler op{&operate<Feature, Op, Route>, http::OperationRecord<Op, Route>(),
                          http::OperationDecodes<Op, Route>(), http::OperationForm<Op, Route>()};

// The route exists only when the feature was built.
http::Handler never(const RouterDeps&) { return nullptr; }

// Needs no feature, so it does not return null and the route exists in every configuration. The
// body is rendered once and copied into each reply.
http::Handler health(const RouterDeps&) {
  static const std::string kHealth = WriteJson(Json{{"status", "ok"}});
  return [](http::Context& ctx) -> Task<void> { co_await ctx.Send(200, std::string(http::kJsonType), kHealth); };
}

// The gateway needs its key as well as its handler: without one the route is absent.
http::Handler gateway(const RouterDeps& d) {
  auto proxy = d.openrouterProxy;
  // A key of blanks counts as no key. The relay row has no absent-feature reply, so a null from
  // here means the path is not mounted at all.
  const bool keySet = !text::IsAsciiBlank(d.cfg->OpenRouterAPIKey);
  if (!proxy || !keySet) return nullptr;
  return [proxy](http::Context& ctx) { return proxy->Proxy(ctx); };
}

http::Handler apiBrowser(const RouterDeps&) { return ServeApiBrowser; }

// The run-list check needs the local decoder beside the import.
http::Handler runlistCheck(const RouterDeps& d) {
  auto h = d.runlistHandler;
  // An import without its Checker still serves the upload row, while the check row answers 503.
  if (!h || !h->Checker) return nullptr;
  return http::Operate<&RunlistHandler::Check>(std::move(h), *d.cfg);
}
// Written out by hand because op's factory looks only at the feature pointer and would miss the
// Checker condition. The record and decoding places stay null, as the input is a form.
constexpr RouteHandler runlistCheckRow{&runlistCheck, nullptr, nullptr, http::OperationForm<&RunlistHandler::Check>()};

using B = BodyKind;
using G = Guard;
using OB = OnboardingHandler;
using PH = PhotosHandler;
// Pointers to members of RouterDeps, usable as template arguments: op<kVin, ...> fixes at compile
// time which feature a row depends on.
constexpr auto kOnboarding = &RouterDeps::onboardingHandler;
constexpr auto kPhotos = &RouterDeps::photosHandler;
constexpr auto kAI = &RouterDeps::aiHandler;
constexpr auto kRunlist = &RouterDeps::runlistHandler;
constexpr auto kVin = &RouterDeps::vinHandler;
constexpr auto kGateway = &RouterDeps::openrouterProxy;

// Answers keep the address of a shape, so it is a function-local static that outlives the table.
const http::Shape& healthShape() {
  static const http::Shape shape{"Health", "", {{"status", http::ShapeType::String, "always \"ok\""}}};
  return shape;
}

// Has no members because the content is OpenRouter's; the document shows an object with this
// description and no listed properties.
const http::Shape& relayedShape() {
  static const http::Shape shape{
      "RelayedAnswer",
      "OpenRouter's answer as it sent it: its status, its allowed headers and its body (server-sent events, "
      "flushed chunk by chunk, when it streams).",
      {},
      true};
  return shape;
}

// Error texts of the answers below that wrap a database refusal: the PostgREST code
// and message (service-role routes) or "supabase <status>: <body>" (user-scoped routes).
constexpr std::string_view kUserScopedDbError = R"(supabase 500: {"code":"XX000","message":"internal error"})";

// The documents below state only what the operations themselves answer. The 401 of a guard, the
// 400 and 413 of a body and the 503 of an absent feature are derived from the row in openapi.cpp,
// so they need not be repeated here.
std::vector<RouteRow> buildRoutes() {
  using T = http::ShapeType;
  // RegisterRoutes() adds the stages in list order, so the check of the caller has to stand first:
  // the later guards work on the caller it establishes.
  const std::vector<G> user{G::User};
  const std::vector<G> photo{G::User, G::UserJWT};
  const std::vector<G> tenant{G::User, G::TenantScope};
  // The relay uses LocalToken, which verifies the token against keys or the secret, where the
  // other guarded rows use User. Admission and Quota both call the gateway handler, so this list
  // fits only a row that needs that handler.
  const std::vector<G> gatewayGuards{G::LocalToken, G::GatewayAdmission, G::Quota};

  // The year is listed by hand because only path parameters are read from the route's path; query
  // parameters appear in the document just as they are given here.
  const RouteDoc vinDoc{
      "vin",
      "Decodes a Vehicle Identification Number against the local vPIC database (topped up from the NHTSA web API "
      "when that is switched on and the local answer is thin).",
      {{200, "The decoded vehicle", &vin::VinFlatResultShape()},
       {400, "The VIN cannot be decoded", nullptr,
        {"VIN must be 17 characters", "failed to lookup WMI ZZZ: WMI code ZZZ not found in database",
         "unable to determine model year", "no decoding results"}}},
      {{"year", T::Integer, false,
        "model year, for VINs whose year position is ambiguous; a value that is not a whole number is ignored"}}};

  // These 400 texts share their status with the binder's own failures, and the document shows both
  // sets under one answer.
  const RouteDoc vinBatchDoc{
      "vin",
      "Decodes up to VIN_BATCH_MAX VINs (default 1000) in one call: each item a VIN text or {\"vin\", \"year\"}. "
      "Answers one result per item in input order, exactly what GET /v1/vin/decode/{vin} answers for it (its "
      "400 as {\"vin\", \"error\"}); repeated VINs are decoded once; thin results are completed through NHTSA's "
      "batch operation when the fallback is on.",
      {{200, "The results, item by item", &vin::VinBatchResultShape()},
       {400, "The body is not a list of VINs", nullptr,
        {"vins must hold at least one item", "vins holds 1001 items; at most 1000 are allowed",
         "Key: 'VinBatchRequest.Vins' Error:Field validation for 'Vins' failed on the 'required' tag",
         "vins[0]: json: cannot unmarshal string into Go struct field VinBatchItem.year of type int64"}}}};

  const RouteDoc runlistDoc{
      "runlists",
      "Imports an auction run list from a CSV file: one run list, one car per CSV record and a link per car, with "
      "the CSV columns mapped to car attributes by a stored import flow.",
      {{200, "The created run list", &runlist::RunlistShape()},
       {400, "The form is incomplete", nullptr,
        {"file is required", "failed to open file", "auction_id is required", "date or auction_date is required"}},
       {500, "The import failed (rows written before the failure stay)", nullptr,
        {"failed to get import flow: import flow not found",
         "failed to read csv record: record on line 3: wrong number of fields",
         "failed to insert cars batch: 23502: null value in column \"vin\" violates not-null constraint"}}}};

  // The form refusals repeat those of the upload, since both take the same form; a change to one
  // list belongs in the other too.
  const RouteDoc runlistCheckDoc{
      "runlists",
      "Checks a run-list CSV before importing it: the upload's form and refusals, the rows mapped by the import "
      "flow as the upload maps them, each VIN decoded locally. One entry per row with findings (at most 10,000), "
      "and totals. Nothing is written.",
      {{200, "The report", &runlist::RunlistCheckReportShape()},
       {400, "The form is incomplete", nullptr,
        {"file is required", "failed to open file", "auction_id is required", "date or auction_date is required"}},
       {500, "The flow cannot be read or the CSV is malformed", nullptr,
        {"failed to get import flow: import flow not found",
         "failed to read csv record: record on line 3: wrong number of fields"}}}};

  // Shared by the car and the inspection rows, which differ in the target taken from the path and
  // not in their answers.
  const std::vector<Answer> presignAnswers{
      {200, "An upload slot", &photos::PresignPhotoResponseShape()},
      {403, "The caller cannot see the car or inspection", nullptr, {"forbidden"}},
      {500, "A database or presign failure", nullptr, {kUserScopedDbError}}};
  const std::vector<Answer> finalizeAnswers{
      {200, "The photo is ready", &photos::FinalizePhotoResponseShape()},
      {400, "Negative dimensions", nullptr, {"width and height must be non-negative"}},
      {403, "The caller cannot see the car or inspection", nullptr, {"forbidden"}},
      {500, "A database failure", nullptr, {kUserScopedDbError}}};
  const std::string_view presignText =
      "Step one of an upload: records a pending photo and answers a presigned PUT address for the object store.";
  const std::string_view finalizeText =
      "Step three of an upload, after the PUT: marks the photo ready with its size, entity tag and dimensions.";
  const RouteDoc carPresign{"photos", presignText, presignAnswers};
  const RouteDoc carFinalize{"photos", finalizeText, finalizeAnswers};
  const RouteDoc inspectionPresign{"photos", presignText, presignAnswers};
  const RouteDoc inspectionFinalize{"photos", finalizeText, finalizeAnswers};

  // The user-scoped form of a database refusal, "supabase <status>: <body>", as the AI operations
  // pass it on.
  const std::string_view aiFailureText = R"(supabase 400: {"code":"PGRST100","message":"failed to parse filter"})";
  const RouteDoc rankIntent{"ai",
                            "Ranks the caller's dealership's cars for a buyer's words (hybrid search, then the "
                            "deterministic business rules).",
                            {{200, "The ranked cars", &ai::RankByIntentResultShape()},
                             {500, "A database or provider failure", nullptr, {aiFailureText}}}};
  const RouteDoc rankMatrix{"ai", "Ranks the caller's dealership's cars by how well they fill the demand categories' gaps.",
                            {{200, "The demand matrix and the ranked cars", &ai::RankByDemandMatrixResultShape()},
                             {500, "A database or provider failure", nullptr, {aiFailureText}}}};
  // This 503 means the AI feature is there but has no embedding provider. It differs from the
  // derived one for a missing feature, and the document offers both bodies under the one status.
  const RouteDoc computeEmbeddings{
      "ai", "Computes embeddings for the dealership's cars that have none (or for all, or the listed ones).",
      {{200, "What was computed", &ai::ComputeEmbeddingsResultShape()},
       {500, "A database or provider failure", nullptr, {aiFailureText}},
       {503, "No embedding provider", nullptr, {ai::ErrNoEmbeddingProvider.text}}}};
  const RouteDoc embeddingStatus{"ai", "How many of the dealership's cars have embeddings.",
                                 {{200, "The coverage", &ai::EmbeddingStatusShape()},
                                  {500, "A database failure", nullptr, {aiFailureText}}}};

  // The row's body kind is None, so no 400 or 413 is derived for it.
  const RouteDoc bootstrap{"onboarding", "Creates the caller's profile (phase \"phase1\") unless it exists. No body is read.",
                           {{200, "Whether the profile was created", &onboarding::BootstrapProfileResponseShape()},
                            {500, "A database failure", nullptr,
                             {"lookup user_profile: PGRST301: JWT expired", "insert user_profile: 23505: duplicate key "
                                                                            "value violates unique constraint"}}}};
  const RouteDoc saveForm{"onboarding",
                          "Stores the onboarding form (as often as the client likes); a complete form moves the profile "
                          "to \"phase2\".",
                          {{200, "The profile's phase", &onboarding::SaveFormResponseShape()},
                           {500, "A database failure", nullptr,
                            {"profile tenant lookup: PGRST301: JWT expired", "progress insert: 42501: permission denied"}}}};
  const RouteDoc createTenant{
      "onboarding",
      "Creates a tenant, its first dealership, the profile link and the caller's owner membership; a caller whose "
      "profile already has both gets them back.",
      {{200, "The tenant and dealership", &onboarding::CreateTenantResponseShape()},
       {500, "A database failure", nullptr,
        {"profile lookup: PGRST301: JWT expired", "failed to create tenant: 42501: permission denied",
         "failed to create dealership: unknown", "failed to link user to tenant: 42501: permission denied"}}}};
  // Marking email as required only informs the reader of the document; the refusal itself is the
  // 400 listed here.
  const RouteDoc signupIntent{
      "onboarding",
      "Tells whether signing up with an e-mail (and perhaps an invite code) leads to joining by invite, joining a "
      "colleague's tenant, creating a new one, or holds an unusable invite.",
      {{200, "The intent", &onboarding::SignupIntentShape()},
       {400, "No e-mail", nullptr, {"email query parameter is required"}}},
      {{"email", T::String, true, "the e-mail address signing up"},
       {"inviteCode", T::String, false, "an invite code the user holds"}}};
  const RouteDoc joinTenant{
      "onboarding",
      "Makes the caller an active member of a tenant, by invite code or, without one, by a tenant id where a "
      "colleague shares the caller's work e-mail domain.",
      {{200, "The membership", &onboarding::JoinExistingTenantResponseShape()},
       {400, "The invite or the target is not usable", nullptr,
        {"Invalid invite code.", "This invite code has already been used.", "This invite code has expired.",
         "This invite is pinned to a different email address.", "Domain-based join requires a work email.",
         "Provide an invite code or a tenant id to join."}},
       {403, "No colleague of the caller's domain in that tenant", nullptr,
        {"No matching organization member found for this tenant."}},
       {500, "A database failure", nullptr, {"membership_upsert: 42501: permission denied"}}}};
  const RouteDoc createInvite{"onboarding", "An owner or admin mints a ten-character invite code for their tenant.",
                              {{200, "The invite code", &onboarding::CreateInviteResponseShape()},
                               {403, "The caller is no active owner or admin", nullptr,
                                {"Only owners or admins can mint invite codes."}},
                               {500, "A database failure", nullptr,
                                {"membership_lookup: PGRST301: JWT expired", "invite_insert: 23505: duplicate key value "
                                                                             "violates unique constraint"}}}};
  // The single 200 covers the operation's own outcomes. Its guard, its JSON body and a missing
  // feature still add 401, 400, 413 and 503 to the document.
  const RouteDoc seedChat{"onboarding",
                          "Opens the caller's first assistant chat under an id derived from sessionKey; every outcome "
                          "is a 200 (see reason).",
                          {{200, "Whether a session was created", &onboarding::SeedChatResponseShape()}}};
  const RouteDoc complete{"onboarding", "Marks the caller's profile (and tenant) as onboarded and stores the summary.",
                          {{200, "Where to go next", &onboarding::CompleteResponseShape()},
                           {500, "No profile, or a database failure", nullptr,
                            {"profile_not_found", "profile_complete: 42501: permission denied",
                             "profile_reload_failed"}}}};

  // The 413 has to be stated here because it is derived only for Json and Multipart bodies and
  // this row is a RawRelay. The 400 joins the one from GatewayAdmission, so the document shows
  // "invalid body" and "model_not_allowed" together.
  const RouteDoc gatewayDoc{
      "llm-gateway",
      "Relays an OpenAI-style request to OpenRouter with the server's key, within daily quotas. proxyPath is the "
      "OpenRouter API path below /api/v1 and may contain slashes (e.g. chat/completions): type it unencoded. Every "
      "method is accepted (CONNECT too). The route exists only when the server has an OpenRouter key.",
      {{200, "OpenRouter's answer, relayed (any status OpenRouter gives)", &relayedShape()},
       {400, "The body cannot be read", nullptr, {"invalid body"}},
       {413, "The body is larger than the gateway's limit", nullptr, {"request_too_large"}},
       {502, "OpenRouter cannot be reached", nullptr, {"upstream_unavailable"}}}};

  const RouteDoc usageDoc{"llm-gateway",
                          "The caller's LLM gateway use of the UTC day and the per-user limits in force (null: "
                          "none). The route exists only when the gateway does.",
                          {{200, "Today's use", &llm_gateway::UsageTodayShape()}}};

  // A tag is enough for the switched-off rows: their 401 comes from the User guard and their 503
  // from the row's Unavailable, and there is no success to describe.
  const RouteDoc disabled{"admin"};
  const RouteDoc disabledAI{"ai"};

  // The sixth value decides what happens when the factory gives null: with nullopt the route is
  // not mounted, with an Unavailable it answers 503. A row using never() therefore needs an
  // Unavailable to exist at all. The body kind is given by hand and must agree with the operation,
  // since the document shows a request record only for Json and a form only for Multipart.
  // Parameter names such as :vin, :id and *proxyPath are also looked up for their notes in
  // openapi.cpp.
  return {
      // method, path, summary, guards, body, when the feature is absent, handler (its operation), document
      {"GET", "/v1/health", "Liveness", {}, B::None, std::nullopt, health,
       {"health", "Answers without a token in every configuration.", {{200, "Alive", &healthShape()}}}},
      {"GET", "/v1/vin/decode/:vin", "Decode a VIN", user, B::None, kNoHandler, op<kVin, &VinHandler::Decode, &vin::VinRoute>, vinDoc},
      {"POST", "/v1/vin/decode", "Decode many VINs", user, B::Json, kNoHandler, op<kVin, &VinHandler::DecodeBatch>,
       vinBatchDoc},
      {"POST", "/v1/runlists/upload", "Import a run-list CSV", user, B::Multipart, kNoHandler,
       op<kRunlist, &RunlistHandler::Upload>, runlistDoc},
      {"POST", "/v1/runlists/check", "Check a run-list CSV (nothing written)", user, B::Multipart, kNoHandler,
       runlistCheckRow, runlistCheckDoc},
      {"POST", "/v1/admin/wipe-tenant", "Wipe a tenant (disabled)", user, B::None, kWipeDisabled, never, disabled},
      {"POST", "/v1/inventory/cars/:id/photos/presign", "Presign an inventory photo upload", photo, B::Json, kNoPhotos,
       op<kPhotos, &PH::PresignInventoryPhoto, &photos::CarTarget>, carPresign},
      {"POST", "/v1/inventory/cars/:id/photos/finalize", "Finalize an inventory photo", photo, B::Json, kNoPhotos,
       op<kPhotos, &PH::FinalizeInventoryPhoto, &photos::CarTarget>, carFinalize},
      {"POST", "/v1/inspection/:id/photos/presign", "Presign an inspection photo upload", photo, B::Json, kNoPhotos,
       op<kPhotos, &PH::PresignInspectionPhoto, &photos::InspectionTarget>, inspectionPresign},
      {"POST", "/v1/inspection/:id/photos/finalize", "Finalize an inspection photo", photo, B::Json, kNoPhotos,
       op<kPhotos, &PH::FinalizeInspectionPhoto, &photos::InspectionTarget>, inspectionFinalize},
      {"POST", "/v1/ai/rank/intent", "Rank inventory by a buyer's intent", tenant, B::Json, kNoAI,
       op<kAI, &AIHandler::RankByIntent>, rankIntent},
      {"POST", "/v1/ai/rank/matrix", "Rank inventory by the demand matrix", tenant, B::Json, kNoAI,
       op<kAI, &AIHandler::RankByDemandMatrix>, rankMatrix},
      {"POST", "/v1/ai/embeddings/compute", "Compute inventory embeddings", tenant, B::Json, kNoAI,
       op<kAI, &AIHandler::ComputeEmbeddings>, computeEmbeddings},
      {"GET", "/v1/ai/embeddings/status", "Embedding coverage", tenant, B::None, kNoAI,
       op<kAI, &AIHandler::EmbeddingStatus>, embeddingStatus},
      {"POST", "/v1/ai/skills/global", "Write global AI skills (disabled)", user, B::None, kSkillsDisabled, never,
       disabledAI},
      {"POST", "/v1/ai/notifications", "Write AI notifications (disabled)", user, B::None, kNotificationsDisabled,
       never, disabledAI},
      {"POST", "/v1/onboarding/profile/bootstrap", "Create the caller's profile", user, B::None, kNoHandler,
       op<kOnboarding, &OB::BootstrapProfile>, bootstrap},
      {"POST", "/v1/onboarding/form/save", "Save the onboarding form", user, B::Json, kNoHandler,
       op<kOnboarding, &OB::SaveForm>, saveForm},
      {"POST", "/v1/onboarding/tenants/create-with-dealership", "Create a tenant and its dealership", user, B::Json,
       kNoHandler, op<kOnboarding, &OB::CreateTenantAndDealership>, createTenant},
      {"GET", "/v1/onboarding/signup/intent", "What signing up with an email leads to", user, B::None, kNoHandler,
       op<kOnboarding, &OB::ResolveSignupIntent, &onboarding::SignupIntentQueryFrom>, signupIntent},
      {"POST", "/v1/onboarding/tenants/join", "Join an existing tenant", user, B::Json, kNoHandler,
       op<kOnboarding, &OB::JoinExistingTenant>, joinTenant},
      {"POST", "/v1/onboarding/invites", "Create an invite code", user, B::Json, kNoHandler,
       op<kOnboarding, &OB::CreateInvite>, createInvite},
      {"POST", "/v1/onboarding/chat/seed", "Seed the onboarding chat", user, B::Json, kNoHandler,
       op<kOnboarding, &OB::SeedChat>, seedChat},
      {"POST", "/v1/onboarding/complete", "Finish onboarding", user, B::Json, kNoHandler,
       op<kOnboarding, &OB::Complete>, complete},
      {"GET", "/v1/ai/usage", "The caller's LLM gateway use today", user, B::None, std::nullopt,
       op<kGateway, &OpenRouterProxyHandler::Usage>, usageDoc},
      {"ANY", "/v1/ai/openrouter/*proxyPath", "Relay to OpenRouter", gatewayGuards, B::RawRelay, std::nullopt, gateway,
       gatewayDoc},
      // Outside /v1: the browser and its documents are not part of the API document.
      {"GET", "/swagger/*any", "API browser and document", {}, B::None, std::nullopt, apiBrowser, {"swagger"}},
  };
}

// Tells the guards that settle who is calling from those that check something further. Only the
// former stand before a disabled feature, since the others may need the very feature that is
// absent.
bool callerCheck(Guard g) { return g == Guard::User || g == Guard::LocalToken; }

}  // namespace

// Built on the first call and shared from then on, so addresses of rows and views into them stay
// good.
const std::vector<RouteRow>& Routes() {
  static const std::vector<RouteRow> rows = buildRoutes();
  return rows;
}

// Makes the handler that stands in for a feature this server does not have. The body has the three
// members the FeatureDisabled schema declares: error, code and message.
http::Handler DisabledFeature(std::string code, std::string message) {
  // Rendered once; every call answers the same bytes.
  auto reply = std::make_shared<const http::Reply>(
      http::JsonReply(503, Json{{"error", "feature_disabled"}, {"code", std::move(code)}, {"message", std::move(message)}}));
  // The coroutine reads reply through the lambda object, so the stored handler must outlive the
  // request it is answering.
  return [reply](http::Context& ctx) -> Task<void> { co_await ctx.Send(*reply); };
}

// Builds no stage yet; Get() does that on demand, so a guard that no mounted row uses costs
// nothing.
GuardStages::GuardStages(const RouterDeps& deps) : deps_(deps) {}

// Returns the one stage kept for g, building it on the first request. Rows with the same guard
// thus share what the stage holds, such as the key and token caches of the local check. The
// reference points into this object, so a caller that keeps the stage must copy it, as
// RegisterRoutes() does by pushing it into a chain.
const http::Handler& GuardStages::Get(Guard g) {
  switch (g) {
    case Guard::User:
      if (!user_) user_ = http::GuardStage(userCheck());
      return user_;
    case Guard::LocalToken:
      if (!localToken_) localToken_ = http::GuardStage(localTokenCheck());
      return localToken_;
    case Guard::UserJWT:
      if (!userJWT_) userJWT_ = http::GuardStage(&photos::CheckUserJWT);
      return userJWT_;
    case Guard::TenantScope:
      if (!tenantScope_) tenantScope_ = http::GuardStage(ai::TenantScopeCheck(deps_.cfg, deps_.httpClient));
      return tenantScope_;
    case Guard::GatewayAdmission:
      // The lambda calls through openrouterProxy without a null check. That holds because the
      // relay row is the one with this guard, and its guard is requested only after gateway() has
      // found the handler present. The same goes for Quota below.
      if (!admission_)
        admission_ = http::GuardStage([p = deps_.openrouterProxy](http::Context& ctx) { return p->Admission(ctx); });
      return admission_;
    case Guard::Quota:
      if (!quota_) quota_ = http::GuardStage([p = deps_.openrouterProxy](http::Context& ctx) { return p->QuotaCheck(ctx); });
      return quota_;
  }
  // Reached only by a value outside the enum or a new guard without a case here; throwing stops
  // the registration instead of mounting a route without its check.
  throw std::logic_error("unknown guard stage");
}

// Sets up the check that asks the project's authentication service about the token, using the
// shared HTTP client. localTokenCheck() is the counterpart that verifies the token in this
// process.
http::Guard<http::UserFact> GuardStages::userCheck() const {
  SupabaseUserVerifier verifier{deps_.cfg->SupabaseURL, deps_.cfg->SupabaseAnonKey, nullptr, {},
                                deps_.cfg->ShareUserChecks};
  return SupabaseUserCheck(verifier, deps_.httpClient);
}

http::Guard<http::UserFact> GuardStages::localTokenCheck() const {
  // Public keys, when the project's key set has an address: then the secret is
  // needed only for HS256 tokens.
  std::shared_ptr<JwkSource> keys;
  // Without a key set address or an HTTP client, keys stays null and the check has the shared
  // secret alone to go by.
  if (!deps_.cfg->SupabaseJWKSURL.empty() && deps_.httpClient) {
    JwksOptions jo;
    jo.url = deps_.cfg->SupabaseJWKSURL;
    // Trimmed so that blanks around the configured value do not become part of the key.
    jo.apiKey = std::string(text::TrimAsciiSpace(deps_.cfg->SupabaseAnonKey));
    keys = std::make_shared<JwksCache>(deps_.httpClient, std::move(jo));
  }
  // A client sends the same token for an hour; a few thousand callers fit.
  auto verified = std::make_shared<VerifiedTokens>(4096);
  // keys may be null here. Both pointers are handed over, so the check holds the caches once this
  // function returns.
  return SupabaseJWTCheck(deps_.cfg->SupabaseJWTSecret, std::move(keys), std::move(verified));
}

// Runs the table once against the given features. What a route does is settled here: a feature
// missing now stays answered by 503, or unmounted, until routes are registered anew.
void RegisterRoutes(http::Router& r, const RouterDeps& deps) {
  // Lives as long as the loop, which is enough because the chains receive copies of its stages.
  GuardStages guards(deps);
  for (const RouteRow& row : Routes()) {
    http::Handler h = row.handler(deps);
    // Must be noted before h is replaced below, since the choice of guards depends on whether the
    // real feature is there.
    const bool built = h != nullptr;
    if (!built) {
      // No handler and no reply to give in its place: the path is left out of the router, as for
      // the relay without a key.
      if (!row.unavailable) continue;
      h = DisabledFeature(std::string(row.unavailable->code), std::string(row.unavailable->message));
    }
    http::HandlerChain stages;
    // A disabled route keeps its caller check and drops the rest. For example, POST
    // /v1/ai/rank/intent without the AI feature runs User but not TenantScope: a request without a
    // token gets 401, and one with a good token gets the 503 and not a 412 about its workspace.
    for (Guard g : row.guards)
      if (built || callerCheck(g)) stages.push_back(guards.Get(g));
    // The group has an empty prefix because the rows hold full paths; it exists to give this one
    // route its own chain of guards.
    http::Group g = r.Root().NewGroup("", std::move(stages));
    // ANY is the table's own word and not an HTTP method, so it has to be handled before
    // string_to_verb(). That function matches the exact capital spelling and gives the unknown
    // verb for anything else, which is why the rows write GET and POST.
    if (row.method == "ANY") g.Any(row.path, h);
    else g.Handle(http::bhttp::string_to_verb(row.method), row.path, std::move(h));
  }
}

}  // namespace tw::app
