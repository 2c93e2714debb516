#include "app/routes.hpp"

#include <stdexcept>

#include "ai/ai_handler.hpp"
#include "app/api_doc.hpp"
#include "core/text.hpp"
#include "identity/jwks.hpp"
#include "identity/supabase_jwt.hpp"
#include "identity/supabase_user.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "onboarding/onboarding_handler.hpp"
#include "photos/photo_records.hpp"
#include "photos/photos_handler.hpp"
#include "runlist/runlist_handler.hpp"
#include "vin/vin_handler.hpp"

namespace tw::app {
namespace {

constexpr Unavailable kNoHandler{"handler_not_configured",
                                 "This local API route is registered but its handler was not configured."};
constexpr Unavailable kNoPhotos{"photos_storage_not_configured",
                                "Photo upload routes require local MinIO storage configuration."};
constexpr Unavailable kNoAI{"ai_provider_not_configured",
                            "AI ranking and embedding routes require a locally configured Gemini or OpenAI provider key."};
constexpr Unavailable kWipeDisabled{
    "admin_wipe_disabled",
    "Tenant wipe is disabled in the local desktop API because it requires privileged service-role access."};
constexpr Unavailable kSkillsDisabled{"ai_global_skills_disabled",
                                      "Global AI skill writes are disabled in the local desktop API because they "
                                      "require privileged service-role access."};
constexpr Unavailable kNotificationsDisabled{"ai_notifications_disabled",
                                             "AI notification writes are disabled in the local desktop API because "
                                             "they require privileged service-role access."};

// A handler method of a feature held in RouterDeps; null when the feature is absent.
template <auto Feature, auto Method>
http::Handler call(const RouterDeps& d) {
  auto feature = d.*Feature;
  if (!feature) return nullptr;
  return [feature](http::Context& ctx) -> Task<void> { return ((*feature).*Method)(ctx); };
}

// The route exists only when the feature was built.
http::Handler never(const RouterDeps&) { return nullptr; }

http::Handler health(const RouterDeps&) {
  static const std::string kHealth = WriteJson(Json{{"status", "ok"}});
  return [](http::Context& ctx) -> Task<void> { co_await ctx.Send(200, std::string(http::kJsonType), kHealth); };
}

// The gateway needs its key as well as its handler: without one the route is absent.
http::Handler gateway(const RouterDeps& d) {
  auto proxy = d.openrouterProxy;
  const bool keySet = !text::IsAsciiBlank(d.cfg->OpenRouterAPIKey);
  if (!proxy || !keySet) return nullptr;
  return [proxy](http::Context& ctx) { return proxy->Proxy(ctx); };
}

http::Handler apiBrowser(const RouterDeps&) { return ServeApiBrowser; }

using B = BodyKind;
using G = Guard;
using OB = OnboardingHandler;
using PH = PhotosHandler;
constexpr auto kOnboarding = &RouterDeps::onboardingHandler;
constexpr auto kPhotos = &RouterDeps::photosHandler;
constexpr auto kAI = &RouterDeps::aiHandler;
constexpr auto kRunlist = &RouterDeps::runlistHandler;
constexpr auto kVin = &RouterDeps::vinHandler;

std::vector<RouteRow> buildRoutes() {
  const std::vector<G> user{G::User};
  const std::vector<G> photo{G::User, G::UserJWT};
  const std::vector<G> tenant{G::User, G::TenantScope};
  const std::vector<G> gatewayGuards{G::LocalToken, G::GatewayAdmission, G::Quota};
  return {
      // method, path, summary, guards, body, request record, when the feature is absent, handler
      {"GET", "/v1/health", "Liveness", {}, B::None, nullptr, std::nullopt, health},
      {"GET", "/v1/vin/decode/:vin", "Decode a VIN", user, B::None, nullptr, kNoHandler,
       call<kVin, &VinHandler::Serve>},
      {"POST", "/v1/runlists/upload", "Import a run-list CSV", user, B::Multipart, nullptr, kNoHandler,
       call<kRunlist, &RunlistHandler::Upload>},
      {"POST", "/v1/admin/wipe-tenant", "Wipe a tenant (disabled)", user, B::None, nullptr, kWipeDisabled, never},
      {"POST", "/v1/inventory/cars/:id/photos/presign", "Presign an inventory photo upload", photo, B::Json,
       &photos::PresignPhotoRequestSpec(), kNoPhotos, call<kPhotos, &PH::PresignInventoryPhoto>},
      {"POST", "/v1/inventory/cars/:id/photos/finalize", "Finalize an inventory photo", photo, B::Json,
       &photos::FinalizePhotoRequestSpec(), kNoPhotos, call<kPhotos, &PH::FinalizeInventoryPhoto>},
      {"POST", "/v1/inspection/:id/photos/presign", "Presign an inspection photo upload", photo, B::Json,
       &photos::PresignPhotoRequestSpec(), kNoPhotos, call<kPhotos, &PH::PresignInspectionPhoto>},
      {"POST", "/v1/inspection/:id/photos/finalize", "Finalize an inspection photo", photo, B::Json,
       &photos::FinalizePhotoRequestSpec(), kNoPhotos, call<kPhotos, &PH::FinalizeInspectionPhoto>},
      {"POST", "/v1/ai/rank/intent", "Rank inventory by a buyer's intent", tenant, B::Json,
       &ai::RankByIntentInputSpec(), kNoAI, call<kAI, &AIHandler::RankByIntent>},
      {"POST", "/v1/ai/rank/matrix", "Rank inventory by the demand matrix", tenant, B::Json,
       &ai::RankByDemandMatrixInputSpec(), kNoAI, call<kAI, &AIHandler::RankByDemandMatrix>},
      {"POST", "/v1/ai/embeddings/compute", "Compute inventory embeddings", tenant, B::Json,
       &ai::ComputeEmbeddingsInputSpec(), kNoAI, call<kAI, &AIHandler::ComputeEmbeddings>},
      {"GET", "/v1/ai/embeddings/status", "Embedding coverage", tenant, B::None, nullptr, kNoAI,
       call<kAI, &AIHandler::EmbeddingStatus>},
      {"POST", "/v1/ai/skills/global", "Write global AI skills (disabled)", user, B::None, nullptr, kSkillsDisabled,
       never},
      {"POST", "/v1/ai/notifications", "Write AI notifications (disabled)", user, B::None, nullptr,
       kNotificationsDisabled, never},
      {"POST", "/v1/onboarding/profile/bootstrap", "Create the caller's profile", user, B::None, nullptr, kNoHandler,
       call<kOnboarding, &OB::BootstrapProfile>},
      {"POST", "/v1/onboarding/form/save", "Save the onboarding form", user, B::Json,
       &onboarding::SaveFormInputSpec(), kNoHandler, call<kOnboarding, &OB::SaveForm>},
      {"POST", "/v1/onboarding/tenants/create-with-dealership", "Create a tenant and its dealership", user, B::Json,
       &onboarding::CreateTenantInputSpec(), kNoHandler, call<kOnboarding, &OB::CreateTenantAndDealership>},
      {"GET", "/v1/onboarding/signup/intent", "What signing up with an email leads to", user, B::None, nullptr,
       kNoHandler, call<kOnboarding, &OB::ResolveSignupIntent>},
      {"POST", "/v1/onboarding/tenants/join", "Join an existing tenant", user, B::Json,
       &onboarding::JoinExistingTenantInputSpec(), kNoHandler, call<kOnboarding, &OB::JoinExistingTenant>},
      {"POST", "/v1/onboarding/invites", "Create an invite code", user, B::Json,
       &onboarding::CreateInviteInputSpec(), kNoHandler, call<kOnboarding, &OB::CreateInvite>},
      {"POST", "/v1/onboarding/chat/seed", "Seed the onboarding chat", user, B::Json,
       &onboarding::SeedChatInputSpec(), kNoHandler, call<kOnboarding, &OB::SeedChat>},
      {"POST", "/v1/onboarding/complete", "Finish onboarding", user, B::Json, &onboarding::CompleteInputSpec(),
       kNoHandler, call<kOnboarding, &OB::Complete>},
      {"ANY", "/v1/ai/openrouter/*proxyPath", "Relay to OpenRouter", gatewayGuards, B::RawRelay, nullptr, std::nullopt,
       gateway},
      {"GET", "/swagger/*any", "API browser and document", {}, B::None, nullptr, std::nullopt, apiBrowser},
  };
}

bool callerCheck(Guard g) { return g == Guard::User || g == Guard::LocalToken; }

// The guard stages' handlers, each made on first use.
class GuardStages {
 public:
  explicit GuardStages(const RouterDeps& deps) : deps_(deps) {}

  const http::Handler& Get(Guard g) {
    switch (g) {
      case Guard::User:
        if (!user_) user_ = userCheck();
        return user_;
      case Guard::LocalToken:
        if (!localToken_) localToken_ = localTokenCheck();
        return localToken_;
      case Guard::UserJWT:
        if (!userJWT_) userJWT_ = photos::RequireUserJWT;
        return userJWT_;
      case Guard::TenantScope:
        if (!tenantScope_) tenantScope_ = ai::RequireTenantScope(deps_.cfg, deps_.httpClient);
        return tenantScope_;
      case Guard::GatewayAdmission:
        if (!admission_) admission_ = [p = deps_.openrouterProxy](http::Context& ctx) { return p->Admit(ctx); };
        return admission_;
      case Guard::Quota:
        if (!quota_) quota_ = [p = deps_.openrouterProxy](http::Context& ctx) { return p->Reserve(ctx); };
        return quota_;
    }
    throw std::logic_error("unknown guard stage");
  }

 private:
  http::Handler userCheck() const {
    SupabaseUserVerifier verifier{deps_.cfg->SupabaseURL, deps_.cfg->SupabaseAnonKey, nullptr, {}};
    return RequireSupabaseUser(verifier, deps_.httpClient);
  }

  http::Handler localTokenCheck() const {
    // Public keys, when the project's key set has an address: then the secret is
    // needed only for HS256 tokens.
    std::shared_ptr<JwkSource> keys;
    if (!deps_.cfg->SupabaseJWKSURL.empty() && deps_.httpClient) {
      JwksOptions jo;
      jo.url = deps_.cfg->SupabaseJWKSURL;
      jo.apiKey = std::string(text::TrimAsciiSpace(deps_.cfg->SupabaseAnonKey));
      keys = std::make_shared<JwksCache>(deps_.httpClient, std::move(jo));
    }
    return RequireSupabaseJWT(deps_.cfg->SupabaseJWTSecret, std::move(keys));
  }

  const RouterDeps& deps_;
  http::Handler user_, localToken_, userJWT_, tenantScope_, admission_, quota_;
};

}  // namespace

const std::vector<RouteRow>& Routes() {
  static const std::vector<RouteRow> rows = buildRoutes();
  return rows;
}

http::Handler DisabledFeature(std::string code, std::string message) {
  // Rendered once; every call answers the same bytes.
  auto reply = std::make_shared<const http::Reply>(
      http::JsonReply(503, Json{{"error", "feature_disabled"}, {"code", std::move(code)}, {"message", std::move(message)}}));
  return [reply](http::Context& ctx) -> Task<void> { co_await ctx.Send(*reply); };
}

void RegisterRoutes(http::Router& r, const RouterDeps& deps) {
  GuardStages guards(deps);
  for (const RouteRow& row : Routes()) {
    http::Handler h = row.handler(deps);
    const bool built = h != nullptr;
    if (!built) {
      if (!row.unavailable) continue;
      h = DisabledFeature(std::string(row.unavailable->code), std::string(row.unavailable->message));
    }
    http::HandlerChain stages;
    for (Guard g : row.guards)
      if (built || callerCheck(g)) stages.push_back(guards.Get(g));
    http::Group g = r.Root().NewGroup("", std::move(stages));
    if (row.method == "ANY") g.Any(row.path, h);
    else g.Handle(http::bhttp::string_to_verb(row.method), row.path, std::move(h));
  }
}

}  // namespace tw::app
