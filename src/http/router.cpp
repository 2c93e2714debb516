/*
 * Stores handler chains by method and path, and picks and runs one for each request. Add splits a
 * path into segments; Find tries the exact table, then scores the method's routes segment by
 * segment, then tries the path with its trailing slash flipped. Serve puts the resulting chain on
 * the context, runs it and records the latency. Requests use pointers into the router's own chains
 * and nothing here locks, so Add, Use and Instrument belong before serving, and the router must
 * outlive its requests.
 */
#include "http/router.hpp"

#include <stdexcept>

namespace tw::http {
namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // paths begin with '/'
  // The <= keeps a trailing slash visible as an empty last segment: "/a/" gives "a" and "", "/"
  // gives just "".
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The methods routes are registered for; anything else shares one "other" slot.
constexpr std::array<bhttp::verb, 9> kRoutable{bhttp::verb::get,     bhttp::verb::post,    bhttp::verb::put,
                                               bhttp::verb::patch,   bhttp::verb::head,    bhttp::verb::options,
                                               bhttp::verb::delete_, bhttp::verb::connect, bhttp::verb::trace};

std::size_t routableIndex(bhttp::verb m) {
  for (std::size_t i = 0; i < kRoutable.size(); ++i)
    if (kRoutable[i] == m) return i;
  // Index 9, the last element of both fallback slot arrays, which Instrument fills in this same
  // order.
  return kRoutable.size();
}

bool isParam(const std::string& seg) { return !seg.empty() && (seg[0] == ':' || seg[0] == '*'); }

Task<void> notFoundHandler(Context& ctx) {
  co_await ctx.Send(404, "text/plain", std::string(kNotFoundBody));
}

}  // namespace

Group Group::NewGroup(std::string_view prefix, HandlerChain middleware) const {
  // Outer middleware comes first, so it runs before the new group's own. Prefixes are joined as
  // they are, with no slash added between them.
  HandlerChain mw = middleware_;
  for (auto& h : middleware) mw.push_back(std::move(h));
  return Group(router_, prefix_ + std::string(prefix), std::move(mw));
}

void Group::Handle(bhttp::verb method, std::string_view path, Handler h) const {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(h));
  router_.Add(method, prefix_ + std::string(path), std::move(chain));
}

void Group::Any(std::string_view path, const Handler& h) const {
  for (auto m : {bhttp::verb::get, bhttp::verb::post, bhttp::verb::put, bhttp::verb::patch, bhttp::verb::head,
                 bhttp::verb::options, bhttp::verb::delete_, bhttp::verb::connect, bhttp::verb::trace})
    Handle(m, path, h);
}

void Router::Add(bhttp::verb method, std::string_view path, HandlerChain chain) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("route path must begin with '/'");
  auto r = std::make_unique<Route>();
  r->segments = splitPath(path);
  for (std::size_t i = 0; i + 1 < r->segments.size(); ++i)
    if (!r->segments[i].empty() && r->segments[i][0] == '*')
      throw std::invalid_argument("a rest-of-path parameter must be last");
  r->own = std::move(chain);
  r->chain = global_;
  r->chain.insert(r->chain.end(), r->own.begin(), r->own.end());
  r->path = std::string(path);
  // A route added before Instrument gets its slot there instead.
  if (metrics_) r->slot = metrics_->Slot(r->path, std::string_view(bhttp::to_string(method)));
  auto& t = tables_[static_cast<int>(method)];
  byVerb_[static_cast<std::size_t>(method)] = &t;
  bool hasParam = false;
  for (const auto& s : r->segments) hasParam = hasParam || isParam(s);
  // emplace keeps the first route registered for a path, so a later duplicate is stored but the
  // exact lookup never returns it. The raw pointer stays good after the move below, which moves
  // the owner and not the Route.
  if (!hasParam) t.exact.emplace(r->path, r.get());
  t.routes.push_back(std::move(r));
}

const Router::MethodTable* Router::table(bhttp::verb m) const {
  auto i = static_cast<std::size_t>(m);
  return i < byVerb_.size() ? byVerb_[i] : nullptr;
}

const Router::Route* Router::match(const MethodTable& t, std::string_view path,
                                   std::vector<RouteParam>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  // An exact hit leaves params as the caller passed it.
  if (auto it = t.exact.find(path); it != t.exact.end()) return it->second;
  // Static segments win over parameters: try routes in order of how many leading
  // static segments they share with the path.
  const Route* best = nullptr;
  // Starts below zero so that a route with no leading static segment, such as "/:id", can still
  // win.
  int bestScore = -1;
  std::vector<RouteParam> bestParams;
  for (const auto& r : t.routes) {
    std::vector<RouteParam> ps;
    std::size_t pos = 1;
    int score = 0;
    bool ok = true;
    for (std::size_t i = 0; i < r->segments.size(); ++i) {
      const std::string& seg = r->segments[i];
      if (!seg.empty() && seg[0] == '*') {
        if (pos > path.size()) { ok = false; break; }
        // The rest of the path, with its leading '/'.
        ps.push_back({seg.substr(1), std::string(path.substr(pos - 1))});
        // Marks the path as used up, so the leftover check after the loop passes.
        pos = path.size() + 1;
        break;
      }
      if (pos > path.size()) { ok = false; break; }
      auto end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(pos, end - pos);
      bool last = i + 1 == r->segments.size();
      if (!seg.empty() && seg[0] == ':') {
        if (part.empty()) { ok = false; break; }
        ps.push_back({seg.substr(1), std::string(part)});
      } else {
        if (part != seg) { ok = false; break; }
        // Counts just the unbroken static run from the start. For "/a/b/c", "/a/:x/c" scores 1 and
        // "/a/b/:y" scores 2, so the second wins in either order of registration.
        if (static_cast<std::size_t>(score) == i) ++score;
      }
      pos = end + 1;
      if (last && end != path.size()) { ok = false; break; }
    }
    if (!ok || pos <= path.size()) continue;
    if (score > bestScore) {
      best = r.get();
      bestScore = score;
      bestParams = std::move(ps);
    }
  }
  if (best && params) *params = std::move(bestParams);
  return best;
}

Match Router::Find(bhttp::verb method, std::string_view path, std::vector<RouteParam>& params) const {
  Match m;
  const MethodTable* t = table(method);
  if (!t) return m;
  if (const Route* r = match(*t, path, &params)) {
    m.kind = Match::Found;
    m.chain = &r->chain;
    m.slot = r->slot;
    return m;
  }
  // "/" has no form without its slash to redirect to.
  if (method == bhttp::verb::connect || path == "/") return m;
  std::string alt;
  if (path.size() > 1 && path.back() == '/') alt = std::string(path.substr(0, path.size() - 1));
  else alt = std::string(path) + "/";
  // No params are wanted here, since this match only decides whether to redirect.
  if (match(*t, alt, nullptr)) {
    m.kind = Match::Redirect;
    m.location = std::move(alt);
  }
  return m;
}

void Router::Use(Handler h) {
  global_.push_back(std::move(h));
  rebuildChains();
}

// The constructor calls this too, which gives the 404 and redirect chains their final handler even
// when Use is never called. The vectors are refilled in place, so pointers to them keep pointing
// at the current chains.
void Router::rebuildChains() {
  for (auto& [method, t] : tables_)
    for (auto& r : t.routes) {
      r->chain = global_;
      r->chain.insert(r->chain.end(), r->own.begin(), r->own.end());
    }
  notFound_ = global_;
  notFound_.push_back(notFoundHandler);
  redirect_ = global_;
  redirect_.push_back([](Context& ctx) -> Task<void> {
    std::string loc = ctx.redirectTarget();
    // 307 makes the client repeat the same method and body, which a 301 doesn't guarantee for a
    // POST.
    int status = ctx.method() == bhttp::verb::get ? 301 : 307;
    ctx.SetHeader("Location", loc);
    std::string body;
    std::string_view ctype;
    if (ctx.method() == bhttp::verb::get || ctx.method() == bhttp::verb::head) {
      ctype = "text/html; charset=utf-8";
      body = "<a href=\"" + loc + "\">" + (status == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
    }
    co_await ctx.Send(status, std::string(ctype), std::move(body));
  });
}

void Router::Instrument(metrics::HttpMetrics* m) {
  metrics_ = m;
  for (auto& [method, t] : tables_)
    for (auto& r : t.routes)
      r->slot = m ? m->Slot(r->path, std::string_view(bhttp::to_string(static_cast<bhttp::verb>(method)))) : nullptr;
  for (std::size_t i = 0; i < notFoundSlots_.size(); ++i) {
    std::string_view name = i < kRoutable.size() ? std::string_view(bhttp::to_string(kRoutable[i])) : "other";
    notFoundSlots_[i] = m ? m->Slot("unmatched", name) : nullptr;
    redirectSlots_[i] = m ? m->Slot("redirect", name) : nullptr;
  }
}

metrics::RouteSlot* Router::fallbackSlot(bool redirect, bhttp::verb m) const {
  auto i = routableIndex(m);
  return redirect ? redirectSlots_[i] : notFoundSlots_[i];
}

Task<void> Router::Serve(Context& ctx) const {
  Match m = Find(ctx.method(), ctx.path(), ctx.params());
  metrics::RouteSlot* slot = m.slot;
  switch (m.kind) {
    case Match::Found:
      ctx.SetChain(m.chain);
      break;
    case Match::Redirect: {
      // Built from the raw path so escapes in it survive the round trip.
      std::string_view target = ctx.head().target();
      std::string loc(target.substr(0, target.find('?')));
      // Flips the slash the same way Find did: "/a%20b/" becomes "/a%20b", and the query is put
      // back after it.
      if (loc.size() > 1 && loc.back() == '/') loc.pop_back();
      else loc += '/';
      if (!ctx.rawQuery().empty()) loc.append("?").append(ctx.rawQuery());
      // Must be set before Next runs the chain, because the redirect handler reads it from the
      // context.
      ctx.SetRedirectTarget(std::move(loc));
      ctx.SetChain(&redirect_);
      slot = fallbackSlot(true, ctx.method());
      break;
    }
    case Match::NotFound:
      ctx.SetChain(&notFound_);
      slot = fallbackSlot(false, ctx.method());
      break;
  }
  co_await ctx.Next();
  // Reached once the whole chain has finished, so the latency includes middleware. A request
  // nobody answered is counted as 200.
  if (slot)
    metrics::HttpMetrics::Observe(slot, ctx.responded() ? ctx.status() : 200,
                                  std::chrono::steady_clock::now() - ctx.started());
}

}  // namespace tw::http
