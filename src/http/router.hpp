// Routes by method and path: static segments, one-segment ":name" parameters and a
// trailing "*name" rest-of-path parameter; groups with their own middleware; the
// router's 404 and trailing-slash redirects.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/metrics.hpp"
#include "http/context.hpp"

namespace tw::http {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

class Router;

class Group {
 public:
  Group(Router& r, std::string prefix, HandlerChain middleware)
      : router_(r), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Group NewGroup(std::string_view prefix, HandlerChain middleware = {}) const;
  void Handle(bhttp::verb method, std::string_view path, Handler h) const;
  void GET(std::string_view path, Handler h) const { Handle(bhttp::verb::get, path, std::move(h)); }
  void POST(std::string_view path, Handler h) const { Handle(bhttp::verb::post, path, std::move(h)); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  void Any(std::string_view path, const Handler& h) const;

 private:
  Router& router_;
  std::string prefix_;
  HandlerChain middleware_;
};

// Outcome of matching one request.
struct Match {
  enum Kind { Found, Redirect, NotFound } kind = NotFound;
  const HandlerChain* chain = nullptr;  // Found
  std::string location;                 // Redirect: the route's path
  metrics::RouteSlot* slot = nullptr;   // Found, when the router is instrumented
};

class Router {
 public:
  Router() { rebuildChains(); }
  // Global middleware; runs before every route, the 404 and the redirects, whether
  // the route was registered before or after it.
  void Use(Handler h);
  Group Root() { return Group(*this, "", {}); }
  // chain: the route's own stages (group middleware, then the handler); the global
  // ones are put in front of it.
  void Add(bhttp::verb method, std::string_view path, HandlerChain chain);

  // Matches the request and fills its route parameters.
  Match Find(bhttp::verb method, std::string_view path, std::vector<RouteParam>& params) const;
  // Sets the handler chain for the request (route, redirect or 404) and runs it.
  Task<void> Serve(Context& ctx) const;

  // Counts every request served, by route pattern, method and status class, with
  // its latency. Slots are made here and at registration, never per request.
  void Instrument(metrics::HttpMetrics* m);

 private:
  struct Route {
    std::vector<std::string> segments;  // ":x" and "*x" mark parameters
    HandlerChain own;                   // group middleware and handler
    HandlerChain chain;                 // global middleware, then own
    std::string path;
    metrics::RouteSlot* slot = nullptr;
  };
  // Finds a std::string key by string_view, so a lookup copies nothing.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct MethodTable {
    std::unordered_map<std::string, const Route*, PathHash, std::equal_to<>> exact;  // routes without parameters
    std::vector<std::unique_ptr<Route>> routes;
  };
  const Route* match(const MethodTable& t, std::string_view path, std::vector<RouteParam>* params) const;
  const MethodTable* table(bhttp::verb m) const;
  // Every chain is global_ followed by its own stages, made again whenever
  // global_ changes, so serving a request copies nothing.
  void rebuildChains();

  metrics::RouteSlot* fallbackSlot(bool redirect, bhttp::verb m) const;

  std::unordered_map<int, MethodTable> tables_;
  // tables_ by verb, read on every request (the map's nodes never move).
  static constexpr std::size_t kVerbs = static_cast<std::size_t>(bhttp::verb::unlink) + 1;
  std::array<const MethodTable*, kVerbs> byVerb_{};
  metrics::HttpMetrics* metrics_ = nullptr;
  // Requests no route took, per method (the nine routable ones, then "other").
  std::array<metrics::RouteSlot*, 10> notFoundSlots_{}, redirectSlots_{};
  HandlerChain global_;
  HandlerChain notFound_;
  HandlerChain redirect_;
};

}  // namespace tw::http
