#include "net/curl_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "net/url.hpp"
#include "core/text.hpp"

namespace tw::net::curl {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

bool ValidValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

size_t headerCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->headSeen) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->hdrs.clear();
    t->status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->status);
  } else if (line.empty()) {
    if (t->status < 200) {  // an interim answer: the final one follows
      t->hdrs.clear();
      return len;
    }
    t->headSeen = true;
    if (t->headDeadline) t->headDeadline->cancel();
    t->headReady = true;
    t->head.status = t->status;
    t->head.headers = std::move(t->hdrs);
    t->reader.Set();
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->hdrs.empty()) {
      auto& v = t->hdrs.back().value;
      v += ' ';
      v += text::TrimOWS(line);
    }
  } else if (auto c = line.find(':'); c != std::string_view::npos) {
    t->hdrs.push_back({std::string(text::TrimOWS(line.substr(0, c))), std::string(text::TrimOWS(line.substr(c + 1)))});
  }
  return len;
}

size_t writeCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->streaming) {
    if (t->body.size() + len > t->maxBody) {
      t->failure = t->Fault(fmt::format("answer body larger than {} bytes", t->maxBody));
      return 0;
    }
    t->body.append(p, len);
    return len;
  }
  if (t->buffered >= t->bufferLimit) {
    // curl keeps this piece and stops reading the socket until we unpause.
    t->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(p, len);
  t->buffered += len;
  auto cur = t->peak->load(std::memory_order_relaxed);
  while (t->buffered > cur && !t->peak->compare_exchange_weak(cur, t->buffered, std::memory_order_relaxed)) {
  }
  t->reader.Set();
  return len;
}

size_t readCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t cap = size * n, got = 0;
  while (got < cap && t->pieceIdx < t->pieces.size()) {
    auto& f = t->pieces[t->pieceIdx];
    size_t c = std::min(cap - got, f.size() - t->pieceOff);
    std::memcpy(p + got, f.data() + t->pieceOff, c);
    got += c;
    t->pieceOff += c;
    if (t->pieceOff == f.size()) {
      std::string().swap(f);
      ++t->pieceIdx;
      t->pieceOff = 0;
      ++t->taken;
    }
  }
  if (t->pieceIdx == t->pieces.size()) {
    t->pieces.clear();
    t->pieceIdx = 0;
  }
  if (got) {
    t->writer.Set();
    return got;
  }
  if (t->bodyFinished) return 0;
  t->sendPaused = true;
  return CURL_READFUNC_PAUSE;
}

}  // namespace

Task<void> Waker::Wait() {
  if (set_) {
    set_ = false;
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  timer_ = &timer;
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  timer_ = nullptr;
  set_ = false;
}

std::string Dur(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Error Transfer::Fault(std::string_view why) const { return Error(fmt::format("{} {}: {}", method, logUrl, why)); }
Error Transfer::Deadline(std::string_view why) const {
  return Error(ErrDeadlineExceeded, fmt::format("{} {}: {} ({})", method, logUrl, ErrDeadlineExceeded.text, why));
}
Error Transfer::Canceled() const {
  return Error(ErrCanceled, fmt::format("{} {}: {}", method, logUrl, ErrCanceled.text));
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (text::TrimOWS(list) == "*") return "*";
  if (!list.empty()) list += ',';
  return list + "127.0.0.1,localhost,::1";
}

Result<std::shared_ptr<Transfer>> NewTransfer(OutRequest& req, const StreamOptions* so, const TransferSettings& s) {
  auto t = std::make_shared<Transfer>();
  t->method = std::move(req.method);
  t->logUrl = UrlForLog(req.url);
  if (!IsToken(t->method)) return Fail(t->Fault("invalid request method"));
  t->streaming = so != nullptr;
  t->upload = so && so->hasBody;
  t->bodyLength = so ? so->bodyLength : std::nullopt;
  t->maxBody = req.maxResponseBody;
  t->bufferLimit = std::max<std::size_t>(s.streamBuffer, 1);
  t->peak = &s.peak;
  t->cancel = std::move(req.cancel);
  t->total = req.timeout;
  if (so && so->totalTimeout.count() > 0 && (t->total.count() <= 0 || so->totalTimeout < t->total))
    t->total = so->totalTimeout;
  if (so) t->headLimit = so->headTimeout;

  bool hasType = false, hasAccept = false, hasExpect = false, ok = true;
  auto addLine = [&](const std::string& line) {
    auto* n = curl_slist_append(t->headers, line.c_str());
    if (!n) ok = false;
    else t->headers = n;
  };
  // The request's id replaces any copy among the caller's headers (a relay forwards
  // the client's own, which may be one the server did not accept).
  const std::string requestId = t->cancel ? t->cancel->RequestId() : std::string();
  for (const auto& h : req.headers) {
    if (!requestId.empty() && text::EqualFoldAscii(h.name, "X-Request-Id")) continue;
    if (!IsToken(h.name)) return Fail(t->Fault("invalid request header name"));
    if (!ValidValue(h.value)) return Fail(t->Fault(fmt::format("invalid value of request header {}", h.name)));
    // The framing follows the body given, not the caller's copy of old headers.
    if (text::EqualFoldAscii(h.name, "Content-Length") || text::EqualFoldAscii(h.name, "Transfer-Encoding")) continue;
    hasType = hasType || text::EqualFoldAscii(h.name, "Content-Type");
    hasAccept = hasAccept || text::EqualFoldAscii(h.name, "Accept");
    hasExpect = hasExpect || text::EqualFoldAscii(h.name, "Expect");
    // "Name;" is curl's way to send an empty value ("Name:" would drop the header).
    addLine(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!requestId.empty()) addLine("X-Request-Id: " + requestId);
  const std::string& m = t->method;
  if (t->upload) {
    if (!req.body.empty()) {
      if (t->bodyLength && req.body.size() > *t->bodyLength)
        return Fail(t->Fault("request body longer than its declared length"));
      t->bodyBytes = req.body.size();
      t->pieces.push_back(std::move(req.body));
      t->pushed = 1;
    }
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    t->postBody = std::move(req.body);
    if (!hasType) addLine("Content-Type:");  // curl would claim a form otherwise
  }
  // Only the caller's headers: no "Expect: 100-continue" round trip, no default Accept.
  if (!hasExpect) addLine("Expect:");
  if (!hasAccept) addLine("Accept:");
  if (!ok) return Fail(t->Fault("cannot set up the transfer"));
  t->url = std::move(req.url);
  return t;
}

Status Configure(Transfer& t, CURL* e, const TransferSettings& s) {
  t.easy = e;
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // relays forward paths as given
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROXY, s.noproxy.c_str());
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERFUNCTION, &headerCb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &writeCb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // A relay holds its handle for as long as the stream lasts: a small receive
  // buffer keeps many open streams cheap. Only fresh handles get it, because a
  // reset handle keeps its buffer but forgets the size it was made with.
  if (t.streaming) set(CURLOPT_BUFFERSIZE, s.relayReceiveBuffer);

  const std::string& m = t.method;
  if (t.upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
    set(CURLOPT_READFUNCTION, &readCb);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    set(CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodyLength ? curl_off_t(*t.bodyLength) : -1));
    set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L);  // the smallest: streams are many, pieces small
  } else if (!t.postBody.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.postBody.size()));
    set(CURLOPT_POSTFIELDS, t.postBody.data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  set(CURLOPT_HTTPHEADER, t.headers);
  if (!ok) return Fail(t.Fault("cannot set up the transfer"));
  return Status{};
}

}  // namespace tw::net::curl
