#include "app/routes.hpp"

#include <cctype>

#include "ai/ai_handler.hpp"
#include "app/api_doc.hpp"
#include "identity/jwks.hpp"
#include "identity/supabase_jwt.hpp"
#include "identity/supabase_user.hpp"
#include "runlist/runlist_handler.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "onboarding/onboarding_handler.hpp"
#include "photos/photos_handler.hpp"
#include "vin/vin_handler.hpp"

namespace tw::app {
namespace {

constexpr const char* kHandlerMsg = "This local API route is registered but its handler was not configured.";
constexpr const char* kPhotosMsg = "Photo upload routes require local MinIO storage configuration.";
constexpr const char* kAIMsg =
    "AI ranking and embedding routes require a locally configured Gemini or OpenAI provider key.";

}  // namespace

http::Handler DisabledFeature(std::string code, std::string message) {
  // Rendered once; every call answers the same bytes.
  auto reply = std::make_shared<const http::Reply>(
      http::JsonReply(503, Json{{"error", "feature_disabled"}, {"code", std::move(code)}, {"message", std::move(message)}}));
  return [reply](http::Context& ctx) -> Task<void> { co_await ctx.Send(*reply); };
}

routeHandlers resolveRouteHandlers(const routerDeps& deps) {
  routeHandlers h;
  auto handlerMissing = [] { return DisabledFeature("handler_not_configured", kHandlerMsg); };
  auto photosMissing = [] { return DisabledFeature("photos_storage_not_configured", kPhotosMsg); };
  auto aiMissing = [] { return DisabledFeature("ai_provider_not_configured", kAIMsg); };

  if (auto vin = deps.vinHandler) {
    h.vinDecode = [vin](http::Context& ctx) -> Task<void> {
      auto reply = co_await vin->DecodeVin(std::string(ctx.Param("vin")), ctx.Query("year"), ctx.CancelSignal());
      co_await ctx.Send(reply);
    };
  } else {
    h.vinDecode = handlerMissing();
  }
  // Run-list import and onboarding: built on the service-role repository.
  if (auto rl = deps.runlistHandler) {
    h.runlistUpload = [rl](http::Context& ctx) -> Task<void> { co_await rl->Upload(ctx); };
  } else {
    h.runlistUpload = handlerMissing();
  }
  if (auto ob = deps.onboardingHandler) {
    h.onboardingBootstrapProfile = [ob](http::Context& ctx) -> Task<void> { co_await ob->BootstrapProfile(ctx); };
    h.onboardingSaveForm = [ob](http::Context& ctx) -> Task<void> { co_await ob->SaveForm(ctx); };
    h.onboardingCreateTenantDealership = [ob](http::Context& ctx) -> Task<void> {
      co_await ob->CreateTenantAndDealership(ctx);
    };
    h.onboardingResolveSignupIntent = [ob](http::Context& ctx) -> Task<void> { co_await ob->ResolveSignupIntent(ctx); };
    h.onboardingJoinExistingTenant = [ob](http::Context& ctx) -> Task<void> { co_await ob->JoinExistingTenant(ctx); };
    h.onboardingCreateInvite = [ob](http::Context& ctx) -> Task<void> { co_await ob->CreateInvite(ctx); };
    h.onboardingSeedChat = [ob](http::Context& ctx) -> Task<void> { co_await ob->SeedChat(ctx); };
    h.onboardingComplete = [ob](http::Context& ctx) -> Task<void> { co_await ob->Complete(ctx); };
  } else {
    h.onboardingBootstrapProfile = handlerMissing();
    h.onboardingSaveForm = handlerMissing();
    h.onboardingCreateTenantDealership = handlerMissing();
    h.onboardingResolveSignupIntent = handlerMissing();
    h.onboardingJoinExistingTenant = handlerMissing();
    h.onboardingCreateInvite = handlerMissing();
    h.onboardingSeedChat = handlerMissing();
    h.onboardingComplete = handlerMissing();
  }

  if (auto ph = deps.photosHandler) {
    h.inventoryPhotosPresign = [ph](http::Context& ctx) { return ph->PresignInventoryPhoto(ctx); };
    h.inventoryPhotosFinalize = [ph](http::Context& ctx) { return ph->FinalizeInventoryPhoto(ctx); };
    h.inspectionPhotosPresign = [ph](http::Context& ctx) { return ph->PresignInspectionPhoto(ctx); };
    h.inspectionPhotosFinalize = [ph](http::Context& ctx) { return ph->FinalizeInspectionPhoto(ctx); };
  } else {
    h.inventoryPhotosPresign = photosMissing();
    h.inventoryPhotosFinalize = photosMissing();
    h.inspectionPhotosPresign = photosMissing();
    h.inspectionPhotosFinalize = photosMissing();
  }

  if (auto ai = deps.aiHandler) {
    h.aiRankIntent = [ai](http::Context& ctx) -> Task<void> { co_await ai->RankByIntent(ctx); };
    h.aiRankMatrix = [ai](http::Context& ctx) -> Task<void> { co_await ai->RankByDemandMatrix(ctx); };
    h.aiEmbeddingsCompute = [ai](http::Context& ctx) -> Task<void> { co_await ai->ComputeEmbeddings(ctx); };
    h.aiEmbeddingsStatus = [ai](http::Context& ctx) -> Task<void> { co_await ai->EmbeddingStatus(ctx); };
  } else {
    h.aiRankIntent = aiMissing();
    h.aiRankMatrix = aiMissing();
    h.aiEmbeddingsCompute = aiMissing();
    h.aiEmbeddingsStatus = aiMissing();
  }

  h.adminWipeTenant = DisabledFeature(
      "admin_wipe_disabled",
      "Tenant wipe is disabled in the local desktop API because it requires privileged service-role access.");
  h.aiSkillsGlobal = DisabledFeature("ai_global_skills_disabled",
                                     "Global AI skill writes are disabled in the local desktop API because they "
                                     "require privileged service-role access.");
  h.aiNotifications = DisabledFeature("ai_notifications_disabled",
                                      "AI notification writes are disabled in the local desktop API because they "
                                      "require privileged service-role access.");
  return h;
}

void registerRoutes(http::Router& r, const routerDeps& deps) {
  routeHandlers h = resolveRouteHandlers(deps);
  SupabaseUserVerifier verifier{deps.cfg->SupabaseURL, deps.cfg->SupabaseAnonKey, nullptr, {}};
  http::Handler user = RequireSupabaseUser(verifier, deps.httpClient);

  http::Group v1 = r.Root().NewGroup("/v1");
  static const std::string kHealth = WriteJson(Json{{"status", "ok"}});
  v1.GET("/health", [](http::Context& ctx) -> Task<void> { co_await ctx.Send(200, std::string(http::kJsonType), kHealth); });

  http::Group g = v1.NewGroup("", {user});
  g.GET("/vin/decode/:vin", h.vinDecode);
  g.POST("/runlists/upload", h.runlistUpload);
  g.POST("/admin/wipe-tenant", h.adminWipeTenant);
  g.POST("/inventory/cars/:id/photos/presign", h.inventoryPhotosPresign);
  g.POST("/inventory/cars/:id/photos/finalize", h.inventoryPhotosFinalize);
  g.POST("/inspection/:id/photos/presign", h.inspectionPhotosPresign);
  g.POST("/inspection/:id/photos/finalize", h.inspectionPhotosFinalize);
  g.POST("/ai/rank/intent", h.aiRankIntent);
  g.POST("/ai/rank/matrix", h.aiRankMatrix);
  g.POST("/ai/embeddings/compute", h.aiEmbeddingsCompute);
  g.GET("/ai/embeddings/status", h.aiEmbeddingsStatus);
  g.POST("/ai/skills/global", h.aiSkillsGlobal);
  g.POST("/ai/notifications", h.aiNotifications);
  g.POST("/onboarding/profile/bootstrap", h.onboardingBootstrapProfile);
  g.POST("/onboarding/form/save", h.onboardingSaveForm);
  g.POST("/onboarding/tenants/create-with-dealership", h.onboardingCreateTenantDealership);
  g.GET("/onboarding/signup/intent", h.onboardingResolveSignupIntent);
  g.POST("/onboarding/tenants/join", h.onboardingJoinExistingTenant);
  g.POST("/onboarding/invites", h.onboardingCreateInvite);
  g.POST("/onboarding/chat/seed", h.onboardingSeedChat);
  g.POST("/onboarding/complete", h.onboardingComplete);
  // The LLM gateway: only with its handler and a key; its own group, guarded by the
  // local token check instead of user verification.
  const bool keySet = deps.cfg->OpenRouterAPIKey.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
  if (auto proxy = deps.openrouterProxy; proxy && keySet) {
    // Public keys, when the project's key set has an address: then the secret is
    // needed only for HS256 tokens.
    std::shared_ptr<JwkSource> keys;
    if (!deps.cfg->SupabaseJWKSURL.empty() && deps.httpClient) {
      JwksOptions jo;
      jo.url = deps.cfg->SupabaseJWKSURL;
      jo.apiKey = deps.cfg->SupabaseAnonKey;
      while (!jo.apiKey.empty() && std::isspace(static_cast<unsigned char>(jo.apiKey.back()))) jo.apiKey.pop_back();
      while (!jo.apiKey.empty() && std::isspace(static_cast<unsigned char>(jo.apiKey.front()))) jo.apiKey.erase(0, 1);
      keys = std::make_shared<JwksCache>(deps.httpClient, std::move(jo));
    }
    http::Group gw = v1.NewGroup("", {RequireSupabaseJWT(deps.cfg->SupabaseJWTSecret, std::move(keys))});
    gw.Any("/ai/openrouter/*proxyPath", [proxy](http::Context& ctx) { return proxy->Proxy(ctx); });
  }
}

}  // namespace tw::app
