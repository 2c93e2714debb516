// The route table: every route with its guard, and the fixed 503 answers of routes
// whose feature was not built.
#pragma once
#include <memory>
#include <string>

#include "core/config.hpp"
#include "http/router.hpp"
#include "net/http_client.hpp"

namespace tw::vin {
class VinHandler;
}
namespace tw::runlist {
class RunlistHandler;
}
namespace tw::supabase {
class SupabaseRepository;
}
namespace tw::ai {
class AIHandler;
}
namespace tw::onboarding {
class OnboardingHandler;
}
namespace tw::llm_gateway {
class OpenRouterProxyHandler;
}
namespace tw::photos {
class PhotosHandler;
}

namespace tw::app {

// Feature handlers not built in this process are absent (null).
using vin::VinHandler;
using runlist::RunlistHandler;
using onboarding::OnboardingHandler;
using photos::PhotosHandler;
using ai::AIHandler;
using llm_gateway::OpenRouterProxyHandler;

struct routerDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<VinHandler> vinHandler;
  std::shared_ptr<RunlistHandler> runlistHandler;
  std::shared_ptr<OnboardingHandler> onboardingHandler;
  std::shared_ptr<PhotosHandler> photosHandler;
  std::shared_ptr<AIHandler> aiHandler;
  std::shared_ptr<OpenRouterProxyHandler> openrouterProxy;
  // The service-role repository, when Supabase URL and key are set.
  std::shared_ptr<const supabase::SupabaseRepository> repository;
  // The process-wide outbound client (user verification and the features).
  std::shared_ptr<net::HttpClient> httpClient;
};

struct routeHandlers {
  http::Handler vinDecode, runlistUpload, adminWipeTenant, onboardingBootstrapProfile, onboardingSaveForm,
      onboardingCreateTenantDealership, onboardingResolveSignupIntent, onboardingJoinExistingTenant,
      onboardingCreateInvite, onboardingSeedChat, onboardingComplete, inventoryPhotosPresign,
      inventoryPhotosFinalize, inspectionPhotosPresign, inspectionPhotosFinalize, aiRankIntent, aiRankMatrix,
      aiEmbeddingsCompute, aiEmbeddingsStatus, aiSkillsGlobal, aiNotifications;
};

// Always 503 {"error":"feature_disabled","code":code,"message":message}.
http::Handler DisabledFeature(std::string code, std::string message);

routeHandlers resolveRouteHandlers(const routerDeps& deps);
void registerRoutes(http::Router& r, const routerDeps& deps);

}  // namespace tw::app
