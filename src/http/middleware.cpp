/*
 * Chain stages written as coroutines around ctx.Next(): code before the co_await runs on the way
 * in, code after it once the later stages are done. They pass state to each other through the
 * Context alone. An exception skips the second half of the stages it crosses, so the access line
 * and the failure line for a crash are written only when those stages wrap Recovery, which notes
 * the cause they can then read.
 */
#include "http/middleware.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>

#include "core/ids.hpp"
#include "core/log.hpp"

namespace tw::http {

namespace {
// Out of line: its frame table would otherwise sit in the frame of every request's
// recovery stage for the whole request.
[[gnu::noinline]] void writeBacktrace() {
  void* frames[64];
  // At most 64 frames are kept. The symbols go straight to the descriptor, because that variant
  // does not allocate.
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}
}  // namespace

Task<void> Recovery(Context& ctx) {
  // A catch block may not contain co_await, so the handlers only save the text and the answer is
  // sent after them.
  std::string what;
  try {
    co_await ctx.Next();
    co_return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::string msg = fmt::format("[Recovery] panic recovered: {} {}: {}", ctx.methodString(),
                                ctx.head().target().substr(0, ctx.head().target().find('?')), what);
  LogLine(msg);
  ctx.NoteFailure("panic recovered: " + what);
  writeBacktrace();
  // A 500 goes out only if nothing was answered yet; a stream in progress is broken off instead.
  if (ctx.streaming()) {
    ctx.AbortStream();
  } else if (!ctx.responded()) {
    co_await ctx.Send(500, "", "");
  }
  ctx.StopChain();
}

std::string FormatAccessLine(std::chrono::system_clock::time_point when, int status,
                             std::chrono::nanoseconds latency, std::string_view client,
                             std::string_view method, std::string_view path) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[40];
  std::size_t n = std::strftime(ts, sizeof ts, "%Y/%m/%d - %H:%M:%S", &tm);
  // The unit follows the size: 999 ns shows as 0.999µs, 1500000 ns as 1.500ms and 2000000000 ns as
  // 2.000s.
  double us = static_cast<double>(latency.count()) / 1000.0;
  std::string lat = us < 1000 ? fmt::format("{:.3f}µs", us)
                    : us < 1e6 ? fmt::format("{:.3f}ms", us / 1000)
                               : fmt::format("{:.3f}s", us / 1e6);
  return fmt::format("[API] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", std::string_view(ts, n), status, lat,
                     client, method, path);
}

Handler AccessLog(std::string skipPath, std::function<void(std::string_view)> sink) {
  return [skip = std::move(skipPath), sink = std::move(sink)](Context& ctx) -> Task<void> {
    std::string_view target = ctx.head().target();
    // The raw path: the query may carry addresses or keys, and the raw form has no
    // control characters that could forge a line.
    std::string_view rawPath = target.substr(0, target.find('?'));
    // The rawPath view is read again after Next, so the target's bytes must stay in place while
    // the later stages run.
    if (ctx.path() == skip) {
      co_await ctx.Next();
      co_return;
    }
    auto start = std::chrono::steady_clock::now();
    co_await ctx.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    int status = ctx.responded() ? ctx.status() : 200;
    std::string line = FormatAccessLine(std::chrono::system_clock::now(), status, latency, ctx.ClientAddress(),
                                        ctx.methodString(), rawPath);
    if (sink) sink(line);
    else WriteAll(STDOUT_FILENO, line);
  };
}

bool AcceptableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Bytes above 0x7E fail whether char is signed or not: 0xC3 is either negative, so below 0x21,
  // or 195.
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string OneLogLine(std::string_view text) {
  std::string out(text);
  // The cast keeps UTF-8 text intact: as a signed char, 0xC3 would be negative and count as a
  // control character.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

namespace {

// A fresh id: a random UUID, or a per-process sequence should the random source fail.
std::string newRequestId() {
  if (auto id = ids::RandomUUIDv4()) return *id;
  // Starts at local-1 in each process, so these ids are unique only within one run.
  static std::atomic<std::uint64_t> seq{0};
  return fmt::format("local-{}", ++seq);
}

}  // namespace

Task<void> FailureLog(Context& ctx) {
  std::string_view given = ctx.Header("X-Request-Id");
  std::string id = AcceptableRequestId(given) ? std::string(given) : newRequestId();
  // Set before Next, so the id is in place when a later stage sends the answer.
  ctx.SetHeader("X-Request-Id", id);
  ctx.SetRequestId(id);
  co_await ctx.Next();
  // A 4xx, or a 5xx without a noted cause, leaves no line here.
  if (ctx.status() >= 500 && !ctx.failure().empty()) {
    if (ctx.answerLost())
      Logf("http: {} not sent, the connection was already closed: {} (request {})", ctx.status(),
           OneLogLine(ctx.failure()), id);
    else
      Logf("http: {} answered: {} (request {})", ctx.status(), OneLogLine(ctx.failure()), id);
  }
}

Task<void> Cors(Context& ctx) {
  std::string_view origin = ctx.Header("Origin");
  if (origin.empty()) {
    co_await ctx.Next();
    co_return;
  }
  std::string_view host = ctx.Header("Host");
  // Compares byte for byte, so a port or a difference in letter case counts.
  auto sameHost = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.substr(scheme.size()) == host;
  };
  if (sameHost("http://") || sameHost("https://")) {
    co_await ctx.Next();
    co_return;
  }
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  // Any OPTIONS request from another origin ends here, whether or not it carries the pre-flight
  // request headers.
  if (ctx.method() == bhttp::verb::options) {
    ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    ctx.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
    ctx.StopChain();
    co_await ctx.Send(204, "", "");
    co_return;
  }
  co_await ctx.Next();
}

}  // namespace tw::http
