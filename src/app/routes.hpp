// The route table: one row per route with its guard stages, its body, the fixed
// 503 answer of a feature that was not built, and its handler (the operation,
// whose typed input names the body's declaration).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "http/bind.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"
#include "http/shape.hpp"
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

using vin::VinHandler;
using runlist::RunlistHandler;
using onboarding::OnboardingHandler;
using photos::PhotosHandler;
using ai::AIHandler;
using llm_gateway::OpenRouterProxyHandler;

// What the routes are built from. Feature handlers not built in this process are
// absent (null).
struct RouterDeps {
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

// Named guards, run in the row's order before the handler. Each gives what it
// learnt (attached to the request's facts) or an error, which stops the chain and
// is answered by the error function (http/guard.hpp).
// The caller checks (User, LocalToken) run on every row; the feature's own stages
// only when the feature was built, so an absent one still answers its 503.
enum class Guard {
  User,         // bearer token verified by the Supabase authentication service
  LocalToken,   // bearer token checked here (HS256 secret or the project's JWK set)
  UserJWT,      // the caller's token is at hand for calls made on their behalf
  TenantScope,  // the caller's tenant and dealership (attaches ai::TenantFact)
  GatewayAdmission,  // kill switch, key, path allowlist; starts the gateway's log line
  Quota,             // the gateway's daily quotas (after GatewayAdmission)
};

// The chain stage of each guard, made from the wired features on first use and
// shared by the rows that name it. A feature's guard needs that feature's deps.
class GuardStages {
 public:
  explicit GuardStages(const RouterDeps& deps);
  const http::Handler& Get(Guard g);

 private:
  http::Guard<http::UserFact> userCheck() const;
  http::Guard<http::UserFact> localTokenCheck() const;

  const RouterDeps& deps_;
  http::Handler user_, localToken_, userJWT_, tenantScope_, admission_, quota_;
};

// What the request body holds.
enum class BodyKind {
  None,
  Json,       // a record bound by its RecordSpec, refused past the JSON size limit
  Multipart,  // streamed to the handler's parser
  RawRelay,   // passed on unread to an upstream
};

// The fixed answer of a route whose feature was not built in this process:
// 503 {"code":code,"error":"feature_disabled","message":message}.
struct Unavailable {
  std::string_view code;
  std::string_view message;
};

// One answer a route's handler can give, for the API document. The answers of
// the guards, of the body's binding and size limit and of an absent feature are
// derived from the row and not listed here.
struct Answer {
  int status;
  std::string_view description;
  const http::Shape* shape = nullptr;  // the body's shape; null: {"error": text}
  std::vector<std::string_view> errors = {};  // the exact "error" texts this answer carries
};

// A query parameter a handler reads (path parameters come from the path).
struct QueryParam {
  std::string_view name;
  http::ShapeType type = http::ShapeType::String;
  bool required = false;
  std::string_view description = {};
};

// What the API document says about a route beyond its row's mechanics.
struct RouteDoc {
  std::string_view tag;  // the feature the route belongs to
  std::string_view description = {};
  std::vector<Answer> answers = {};
  std::vector<QueryParam> query = {};
};

// Builds a route's handler from the wired features; null when the feature is absent.
using HandlerFactory = http::Handler (*)(const RouterDeps&);

// A row's handler column: its factory and, for a JSON body, the record the body
// is declared as and that record's decoder, for a multipart body its declared
// form (so the document and the checks of it read the declaration the handler
// decodes with).
struct RouteHandler {
  constexpr RouteHandler(HandlerFactory f = nullptr) : make(f) {}  // NOLINT: a plain factory is a handler
  constexpr RouteHandler(HandlerFactory f, const http::RecordSpec& (*rec)(), Status (*dec)(std::string_view),
                         const http::Shape& (*form)() = nullptr)
      : make(f), record(rec), decodes(dec), form(form) {}

  http::Handler operator()(const RouterDeps& deps) const { return make ? make(deps) : nullptr; }

  HandlerFactory make = nullptr;
  const http::RecordSpec& (*record)() = nullptr;
  Status (*decodes)(std::string_view body) = nullptr;
  const http::Shape& (*form)() = nullptr;
};

struct RouteRow {
  std::string_view method;  // "GET", "POST", or "ANY" for every routable method
  std::string_view path;    // full path; ":name" one segment, "*name" the rest
  std::string_view summary;
  std::vector<Guard> guards;
  BodyKind body = BodyKind::None;
  // Answered when the handler is absent; without it the route is then left out (404).
  std::optional<Unavailable> unavailable;
  RouteHandler handler;
  RouteDoc doc = {};

  // The JSON body's record (BodyKind::Json), as its handler declares it.
  const http::RecordSpec* request() const { return handler.record ? &handler.record() : nullptr; }
  // The multipart form (BodyKind::Multipart), as its handler declares it.
  const http::Shape* form() const { return handler.form ? &handler.form() : nullptr; }
};

// Every route the public listener serves, in the order they are registered.
const std::vector<RouteRow>& Routes();

// Always 503 {"error":"feature_disabled","code":code,"message":message}.
http::Handler DisabledFeature(std::string code, std::string message);

void RegisterRoutes(http::Router& r, const RouterDeps& deps);

}  // namespace tw::app
