#include "app/startup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "ai/ai_handler.hpp"
#include "app/admin.hpp"
#include "app/api_doc.hpp"
#include "app/routes.hpp"
#include "app/shutdown.hpp"
#include "core/config.hpp"
#include "core/dotenv.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/body.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "net/curl_client.hpp"
#include "net/limited_client.hpp"
#include "net/metered_client.hpp"
#include "net/redis_client.hpp"
#include "onboarding/onboarding_handler.hpp"
#include "photos/photos_handler.hpp"
#include "runlist/runlist_handler.hpp"
#include "supabase/supabase_repository.hpp"
#include "vin/vin_startup.hpp"
#include "core/text.hpp"

namespace tw::app {
namespace {

// The quotas shared through Redis, one connection per I/O context. A REDIS_URL
// that cannot be used is a configuration error: refusing to start beats quietly
// counting per instance.
std::shared_ptr<llm_gateway::SharedQuotas> sharedQuotas(const std::string& url, IoPool& io,
                                                        std::shared_ptr<llm_gateway::Quotas> local) {
  auto ep = net::ParseRedisURL(url);
  if (!ep) Fatal(fmt::format("REDIS_URL: {}", ep.error().text()));
  std::vector<asio::io_context*> contexts;
  for (std::size_t i = 0; i < io.size(); ++i) contexts.push_back(&io.context(i));
  auto redis = std::make_shared<net::RedisClient>(std::move(*ep), contexts);
  return std::make_shared<llm_gateway::SharedQuotas>(std::move(local), std::move(redis));
}

// How long past the grace period an import's pending database call may still answer.
constexpr std::chrono::seconds kImportCallOverrun{5};

}  // namespace

int Main() {
  Lifecycle lifecycle;
  // Many clients at once need more than the 1,024 descriptors a process often inherits.
  lifecycle.SetFdLimit(RaiseFdLimit());

  // Settings and the desktop switch. A missing .env is normal (settings may come
  // from the environment alone), so it is only logged.
  if (auto st = LoadDotEnv(".env"); !st) LogLine("No .env file found, relying on environment variables");
  auto cfg = std::make_shared<const Config>(LoadConfig());
  const char* desktopRaw = std::getenv("TARNWICK_DESKTOP_LOCAL_API");
  const bool desktop = desktopRaw && std::string_view(desktopRaw) == "1";
  // The admin listener is asked for explicitly, so a refused address stops the
  // process rather than leaving it without its readiness signal.
  std::optional<AdminAddress> adminAddr;
  if (!cfg->AdminAddr.empty()) {
    auto a = ParseAdminAddress(cfg->AdminAddr, cfg->AdminAllowRemote);
    if (!a) Fatal(a.error().text());
    adminAddr = *a;
  }
  // Features that were configured but could not be built (full mode): not ready.
  std::vector<std::string> failedFeatures;
  // Metrics are gathered only when the admin listener serves them.
  metrics::HttpMetrics httpMetrics;
  metrics::PoolMetrics poolMetrics;
  AdminSources adminSources;

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  IoPool io(cores);
  auto workers = std::make_shared<WorkerPool>(std::max(2u, cores));
  http::SetBodyDecodePool(workers.get());
  std::shared_ptr<net::HttpClient> client = std::make_shared<net::CurlClient>(io);
  if (adminAddr) {
    workers->Instrument(&poolMetrics);
    auto om = NewOutboundMetrics(*cfg);
    client = std::make_shared<net::MeteredClient>(client, om);
    adminSources.http = &httpMetrics;
    adminSources.pool = &poolMetrics;
    adminSources.outbound = om;
  }
  // The database's REST calls (service role and per user) get the configured limit.
  if (cfg->SupabaseRESTTimeoutSeconds > 0 && !cfg->SupabaseURL.empty()) {
    std::string base = cfg->SupabaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    client = std::make_shared<net::LimitedClient>(client, base + "/rest/v1/",
                                                  std::chrono::seconds(cfg->SupabaseRESTTimeoutSeconds));
  }

  RouterDeps deps;
  deps.cfg = cfg;
  deps.httpClient = client;

  // Service-role access. Without it the server cannot do its main work, so it is
  // fatal, except in desktop mode, where the privileged routes answer 503 instead.
  if (!cfg->SupabaseURL.empty() && !cfg->SupabaseKey.empty()) {
    auto db = std::make_shared<const supabase::PostgrestClient>(cfg->SupabaseURL, cfg->SupabaseKey, client);
    deps.repository = std::make_shared<const supabase::SupabaseRepository>(std::move(db));
  } else if (desktop) {
    LogLine("Supabase service configuration missing; privileged local API routes disabled");
  } else {
    Fatal("SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set");
  }

  // Public configuration, checked only: every guarded route needs it to verify
  // callers, so it is fatal outside desktop mode, where those routes refuse instead.
  if (cfg->SupabaseURL.empty() || cfg->SupabaseAnonKey.empty()) {
    if (desktop) LogLine("Supabase public configuration missing; auth-protected local API routes will reject requests");
    else Fatal("SUPABASE_URL and SUPABASE_ANON_KEY must be set");
  }

  // VIN decoding on ./data.sqlite. A database that cannot be used is fatal outside
  // desktop mode (a server that cannot decode is of no use); in desktop mode the
  // route answers 503 instead.
  std::shared_ptr<vin::VinService> vinService;  // the run-list check decodes with it too
  {
    vin::VinStartup vs;
    vs.desktop = desktop;
    vs.handler.nhtsaFallbackEnabled = cfg->VINNHTSAFallbackEnabled;
    vs.handler.nhtsaBaseUrl = cfg->NhtsaBaseURL;
    vs.onService = [&adminSources, &vinService](const std::shared_ptr<vin::VinService>& svc) {
      adminSources.vin = svc;
      vinService = svc;
    };
    auto h = vin::InitVinDecoder(vs, *workers, client.get());
    if (!h) Fatal(h.error().text());
    deps.vinHandler = *h;
  }

  // The run-list import and onboarding, on the repository; without it their
  // routes answer 503.
  if (deps.repository) {
    runlist::RunlistServiceOptions so;
    so.stopRequested = [&lifecycle] { return lifecycle.GraceExpired(); };
    // A database call an import still waits for some seconds after the grace period
    // is given up, so that its batch is rolled back (within its own bound) before
    // the process exits rather than left half written; a call that answers in that
    // time lets its batch finish as before.
    auto importStop = std::make_shared<net::CancelSignal>();
    lifecycle.OnGraceExpired([importStop, &ioc = io.context(0)] {
      auto wait = std::make_shared<asio::steady_timer>(ioc, kImportCallOverrun);
      wait->async_wait([wait, importStop](const boost::system::error_code&) { importStop->Emit(); });
    });
    auto service = std::make_shared<runlist::RunlistService>(runlist::RepoOf(deps.repository, importStop),
                                                             workers.get(), std::move(so));
    runlist::RunlistHandlerOptions ro;
    // The check needs the local decoder as well; without it its route answers 503.
    std::shared_ptr<runlist::RunlistCheckService> checker;
    if (vinService)
      checker = std::make_shared<runlist::RunlistCheckService>(runlist::RepoOf(deps.repository), vinService, workers.get());
    deps.runlistHandler =
        std::make_shared<RunlistHandler>(std::move(service), workers.get(), std::move(ro), std::move(checker));
    deps.onboardingHandler =
        std::make_shared<OnboardingHandler>(std::make_shared<onboarding::OnboardingService>(deps.repository));
  }

  // Photos need all four object-store settings. Settings the client refuses are
  // only logged: the other routes still work, and readiness reports the feature.
  if (photos::PhotosConfigured(*cfg)) {
    auto ph = photos::NewPhotosHandler(cfg, client);
    if (!ph) {
      LogLine(fmt::format("Photo upload routes disabled: {}", ph.error().text()));
      if (!desktop) failedFeatures.push_back("photos");
    } else {
      deps.photosHandler = *ph;
    }
  }
  // AI ranking needs a provider key; without one its routes answer 503.
  if (!text::TrimAsciiSpace(cfg->GeminiAPIKey).empty() || !text::TrimAsciiSpace(cfg->OpenAIAPIKey).empty())
    deps.aiHandler = ai::NewAIHandler(cfg, client, *workers);

  // LLM gateway: the client with the key (and the base address setting), then
  // the quotas and the handler. A gateway that cannot be built is only logged: its
  // route is left out and readiness reports it.
  {
    llm_gateway::ProxyConfig pc;
    pc.APIKey = cfg->OpenRouterAPIKey;
    pc.UpstreamBaseURL = cfg->OpenRouterBaseURL;
    pc.StreamIdleTimeout = std::chrono::seconds(cfg->OpenRouterStreamIdleSeconds);
    auto proxy = llm_gateway::NewOpenRouterProxy(std::move(pc), client);
    if (!proxy) {
      LogLine(fmt::format("openrouter proxy not constructed: {}", proxy.error().text()));
      if (!desktop && !text::TrimAsciiSpace(cfg->OpenRouterAPIKey).empty()) failedFeatures.push_back("llm_gateway");
    } else {
      auto quotas = std::make_shared<llm_gateway::Quotas>(cfg->OpenRouterProxyDailyRequestLimit,
                                                          cfg->OpenRouterProxyUserDailyLimit);
      adminSources.quotas = quotas;
      adminSources.quotaGlobalLimit = cfg->OpenRouterProxyDailyRequestLimit;
      adminSources.quotaUserLimit = cfg->OpenRouterProxyUserDailyLimit;
      llm_gateway::OpenRouterDeps od{cfg, *proxy, quotas};
      od.Ledger = std::make_shared<llm_gateway::UsageLedger>(llm_gateway::UsageLimitsOf(*cfg));
      if (!cfg->RedisURL.empty()) {
        od.Shared = sharedQuotas(cfg->RedisURL, io, quotas);
        od.SharedLedger = std::make_shared<llm_gateway::SharedUsage>(od.Ledger, od.Shared->Redis());
      }
      if (!cfg->OpenRouterUsageAccounting && llm_gateway::UsageLimitsOf(*cfg).Any())
        LogLine("OPENROUTER_USAGE_ACCOUNTING=off ignored: a token or spend limit is set");
      deps.openrouterProxy = std::make_shared<OpenRouterProxyHandler>(std::move(od));
    }
  }

  // Global stages, in this order: recovery outermost so that it catches what the
  // others throw, and the access log outside CORS so that the pre-flights CORS answers are logged too.
  http::Router router;
  // Outside recovery, so the 500 it answers is logged too.
  if (cfg->LogFailures) router.Use(http::FailureLog);
  router.Use(http::Recovery);
  router.Use(http::AccessLog("/v1/health"));
  router.Use(http::Cors);
  if (adminAddr) router.Instrument(&httpMetrics);
  // Routes, the API document among them.
  RegisterRoutes(router, deps);

  // Serve. A port that cannot be bound is fatal: the process has nothing else to do.
  LogLine(fmt::format("Starting server on port {}", cfg->Port));
  http::ServerOptions so;
  so.shutdownGrace = std::chrono::seconds(cfg->ShutdownGraceSeconds);
  so.lifecycle = &lifecycle;
  if (adminAddr) so.metrics = &httpMetrics;
  http::Server server(io, router, so);
  if (auto st = server.Listen(cfg->Port); !st) Fatal(st.error().text());
  // The admin listener keeps answering while the public one drains, so that
  // readiness can turn 503 for the load balancer.
  std::unique_ptr<AdminListener> admin;
  if (adminAddr) {
    admin = std::make_unique<AdminListener>(io, *adminAddr, lifecycle, failedFeatures);
    AddCollectors(admin->registry(), adminSources, admin->readiness());
    if (auto st = admin->Listen(); !st) Fatal(fmt::format("admin listener: {}", st.error().text()));
    admin->Start();
  }
  HandleStopSignals(io.context(0), server, io);
  server.Start();
  io.Run();
  return 0;
}

}  // namespace tw::app
