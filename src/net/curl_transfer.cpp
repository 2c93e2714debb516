/*
 * Turns an OutRequest into a Transfer, sets it on a curl handle and fills in its answer from
 * curl's callbacks. NewTransfer validates the request and moves it in; Configure then points the
 * handle at the Transfer, whose header list, post body and error buffer curl uses in place, so it
 * must outlive the exchange. While curl runs, headerCb builds the head, writeCb collects the body
 * or queues chunks, and readCb drains pushed pieces. They wake the waiting reader or writer
 * through its event; writeCb and readCb also hold curl back with pause codes.
 */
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

// Checks the method and header names, which go into the request unescaped: a space or line break
// there would change how it is split up.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// CR or LF would start a new header line, and a NUL would cut the entry short in headerText, where
// NUL ends each line. The explicit length 3 keeps that NUL in the search set.
bool ValidValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// curl calls this once per header line, including the status line and the closing blank line. Any
// return value but len aborts the transfer, so ignored lines report len too.
size_t headerCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->headSeen) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new head, dropping what an earlier answer left. "HTTP/1.1 204 No
    // Content" gives 204; without a number the status stays 0.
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
    // The reader is woken last, once head holds the status and headers it will look at.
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
  // The size is checked before appending, so body never exceeds maxBody. Returning 0 makes curl
  // stop with a write error; failure keeps the real reason.
  if (!t->streaming) {
    if (t->body.size() + len > t->maxBody) {
      t->failure = t->Fault(fmt::format("answer body larger than {} bytes", t->maxBody));
      return 0;
    }
    t->body.append(p, len);
    return len;
  }
  // Checked before the append, so one piece may overshoot: with a limit of 65536 and 65535 held, a
  // 16384-byte piece still goes in.
  if (t->buffered >= t->bufferLimit) {
    // curl keeps this piece and stops reading the socket until we unpause.
    t->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(p, len);
  t->buffered += len;
  // Raises the shared maximum without a lock: a failed exchange reloads cur, and the loop ends
  // once the stored value is at least as high.
  auto cur = t->peak->load(std::memory_order_relaxed);
  while (t->buffered > cur && !t->peak->compare_exchange_weak(cur, t->buffered, std::memory_order_relaxed)) {
  }
  t->reader.Set();
  return len;
}

// Fills curl's buffer from as many pieces as fit. With room for 10 bytes and pieces of 6 and 8, it
// copies 6 and 4, leaving pieceIdx 1 and pieceOff 4 for the next call.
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
      // Swapping with an empty string frees the piece's memory now; clear() would normally keep
      // its capacity.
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
  // Returning 0 tells curl the body is complete, so an empty queue pauses the upload until
  // bodyFinished is set.
  if (t->bodyFinished) return 0;
  t->sendPaused = true;
  return CURL_READFUNC_PAUSE;
}

}  // namespace

std::string Dur(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

const std::string& Transfer::LogUrl() const {
  if (!logUrl_) logUrl_ = UrlForLog(url);
  return *logUrl_;
}

Error Transfer::Fault(std::string_view why) const { return Error(fmt::format("{} {}: {}", method, LogUrl(), why)); }
Error Transfer::Deadline(std::string_view why) const {
  return Error(ErrDeadlineExceeded, fmt::format("{} {}: {} ({})", method, LogUrl(), ErrDeadlineExceeded.text, why));
}
Error Transfer::Canceled() const {
  return Error(ErrCanceled, fmt::format("{} {}: {}", method, LogUrl(), ErrCanceled.text));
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
  t->url = std::move(req.url);
  if (!IsToken(t->method)) return Fail(t->Fault("invalid request method"));
  t->streaming = so != nullptr;
  t->upload = so && so->hasBody;
  t->bodyLength = so ? so->bodyLength : std::nullopt;
  t->maxBody = req.maxResponseBody;
  // At least 1: with a limit of 0, writeCb would pause even with nothing held.
  t->bufferLimit = std::max<std::size_t>(s.streamBuffer, 1);
  t->peak = &s.peak;
  t->cancel = std::move(req.cancel);
  t->total = req.timeout;
  // The shorter positive limit wins: 30s and 10s give 10s, 0 and 10s give 10s, 30s and 0 stay 30s.
  if (so && so->totalTimeout.count() > 0 && (t->total.count() <= 0 || so->totalTimeout < t->total))
    t->total = so->totalTimeout;
  if (so) t->headLimit = so->headTimeout;
  if (t->cancel) t->total = t->cancel->Bound(t->total);

  // The request's id replaces any copy among the caller's headers (a relay forwards
  // the client's own, which may be one the server did not accept).
  const std::string requestId = t->cancel ? t->cancel->RequestId() : std::string();
  bool hasType = false, hasAccept = false, hasExpect = false;
  // The 3 covers ": " and the NUL. The 64 covers the fixed text added below: 15 + 14 + 8 + 8 = 45
  // bytes for X-Request-Id, Content-Type, Expect and Accept.
  std::size_t room = 64 + requestId.size();
  for (const auto& h : req.headers) room += h.name.size() + h.value.size() + 3;
  std::string& text = t->headerText;
  text.reserve(room);
  std::size_t lines = 0;
  // Lines end in NUL; the list is threaded through them once the text stops growing.
  auto addLine = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    text.append(a).append(b).append(c).push_back('\0');
    ++lines;
  };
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
    if (h.value.empty()) addLine(h.name, ";");
    else addLine(h.name, ": ", h.value);
  }
  if (!requestId.empty()) addLine("X-Request-Id: ", requestId);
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
  // Sized once before linking, since growing the vector later could move the nodes that next
  // points at.
  t->headerList.resize(lines);
  char* p = text.data();
  for (std::size_t i = 0; i < lines; ++i) {
    t->headerList[i].data = p;
    t->headerList[i].next = i + 1 < lines ? &t->headerList[i + 1] : nullptr;
    // Steps over the line and its NUL: "Accept:" moves p by 8.
    p += std::strlen(p) + 1;
  }
  return t;
}

Status Configure(Transfer& t, CURL* e, bool fresh, const TransferSettings& s) {
  t.easy = e;
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  if (fresh) {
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
    set(CURLOPT_HEADERFUNCTION, &headerCb);
    set(CURLOPT_WRITEFUNCTION, &writeCb);
    set(CURLOPT_READFUNCTION, &readCb);
    if (t.streaming) {
      // A relay holds its handle for as long as the stream lasts: a small receive
      // buffer keeps many open streams cheap. Streams reuse only stream handles.
      set(CURLOPT_BUFFERSIZE, s.relayReceiveBuffer);
      set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L);  // the smallest: streams are many, pieces small
    }
  }
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_READDATA, static_cast<void*>(&t));
  // The order matters: setting POSTFIELDS makes curl choose POST, so HTTPGET has to follow it.
  // HTTPGET also switches off an earlier UPLOAD or NOBODY.
  if (!fresh) {
    // Whatever method the handle's last exchange used: back to a plain GET.
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  }

  const std::string& m = t.method;
  // An unknown length goes in as -1, which makes curl send the body chunked over HTTP/1.1. UPLOAD
  // alone would send PUT, hence the custom method.
  if (t.upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
    set(CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodyLength ? curl_off_t(*t.bodyLength) : -1));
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
  set(CURLOPT_HTTPHEADER, t.headerList.empty() ? nullptr : t.headerList.data());
  if (!ok) return Fail(t.Fault("cannot set up the transfer"));
  return Status{};
}

}  // namespace tw::net::curl
