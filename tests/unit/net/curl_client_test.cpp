/*
 * Runs the HTTP client against local servers and compares what the caller got with what the server
 * recorded: requests, accepted connections and closed ones. In the first fixture a single thread
 * runs the client's context, while the test thread spawns coroutines there and blocks on their
 * futures. The second has one engine per pool context and records the thread on which an exchange
 * ends. Do returns a whole answer; Open gives a stream, where a pushed body goes through WriteBody
 * and FinishBody, and Next yields chunks until an empty one. Both fixtures destroy the client
 * while its loops still run, so its shutdown can complete.
 */
#include "net/curl_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/io_pool.hpp"
#include "net/test_server.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using testing::Seen;
using testing::TestServer;

// Polls until pred holds; the bound only catches hangs.
bool WaitUntil(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

template <class T>
T Get(std::future<T>& f) {
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "call did not finish";
    // There is no value to return here, and get() could block for good. Unwinding the test would
    // also destroy locals that the unfinished coroutine may still refer to.
    std::abort();
  }
  return f.get();
}

class CurlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One engine on a context one thread runs, as each of the server's contexts.
    client_ = std::make_unique<CurlClient>(io_);
    // Started once the client is built, so its constructor does not run beside the loop. work_
    // keeps run() from returning while no call is pending.
    threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The loop must run out of work once the client is gone: nothing of it lingers.
    client_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<T> Spawn(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  // Blocks until the task is done, so it must not be called from the thread that runs io_: that
  // thread is the one that has to finish the task.
  template <class T>
  T Run(Task<T> task) {
    auto f = Spawn(std::move(task));
    return Get(f);
  }
  Result<OutResponse> Call(OutRequest r) { return Run(client_->Do(std::move(r))); }
  static OutRequest Req(std::string method, std::string url) {
    OutRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }
  // Returns null after recording a failure, so a caller has to check the pointer before using it.
  std::unique_ptr<Stream> Open(OutRequest r, StreamOptions o = {}) {
    auto s = Run(client_->Open(std::move(r), o));
    if (!s) ADD_FAILURE() << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  // Pulls body chunks until the end or an error.
  Result<std::string> Drain(Stream& s) {
    // The coroutine reads s through the closure, which is a temporary. It lives to the end of this
    // full expression, and Run does not return before the coroutine has finished.
    return Run([&]() -> Task<Result<std::string>> {
      std::string all;
      for (;;) {
        auto c = co_await s.Next();
        if (!c) co_return Fail(c.error());
        // An empty chunk is the clean end of the body, not a pause in it.
        if (c->empty()) co_return all;
        all += *c;
      }
    }());
  }

  // Declared ahead of the client and the work guard, so it outlives both.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  TestServer server_;
  std::unique_ptr<CurlClient> client_;
};

// The marker lets a test tell a header that is missing from one that is present with an empty
// value.
std::string HeaderOr(const std::vector<Header>& h, std::string_view name, std::string none = "<absent>") {
  const auto* v = FindHeader(h, name);
  return v ? *v : none;
}

TEST_F(CurlClientTest, RoundTrips) {
  struct Case {
    std::string name, method, path;
    std::vector<Header> headers;
    std::string body;
    int status;
    std::string wantBody;
    // Gets the answer as the caller saw it and the request as the server saw it, for what the
    // shared checks below do not cover.
    std::function<void(const OutResponse&, const Seen&)> check;
  } cases[] = {
      {"get", "GET", "/echo", {{"X-Test", "hi"}, {"X-Blank", ""}}, "", 200, "hello",
       [](const OutResponse& r, const Seen& s) {
         // Other rows ask for the same header as X-Method: the letter case of a name does not
         // matter.
         EXPECT_EQ(HeaderOr(r.headers, "x-method"), "GET");
         EXPECT_EQ(HeaderOr(r.headers, "X-Seen-Test"), "hi");
         EXPECT_EQ(HeaderOr(r.headers, "X-Empty"), "");
         int cookies = 0;
         // Adds one per matching entry; repeated headers must stay separate and not be joined into
         // one.
         for (const auto& h : r.headers) cookies += h.name == "Set-Cookie";
         EXPECT_EQ(cookies, 2);
         // Only what the caller asked for: no compression offer, no default Accept.
         EXPECT_EQ(HeaderOr(s.headers, "X-Blank"), "");
         EXPECT_EQ(HeaderOr(s.headers, "Accept"), "<absent>");
         EXPECT_EQ(HeaderOr(s.headers, "Accept-Encoding"), "<absent>");
         EXPECT_EQ(HeaderOr(s.headers, "Content-Length"), "<absent>");
       }},
      {"post json", "POST", "/echo", {{"Content-Type", "application/json"}, {"Content-Length", "999"}},
       R"({"a":1})", 200, R"({"a":1})",
       [](const OutResponse&, const Seen& s) {
         // The body {"a":1} is 7 bytes long. The caller's 999 must give way to the real size, or
         // the server would wait for bytes that do not come.
         EXPECT_EQ(HeaderOr(s.headers, "Content-Length"), "7");
         EXPECT_EQ(HeaderOr(s.headers, "Content-Type"), "application/json");
         EXPECT_EQ(HeaderOr(s.headers, "Expect"), "<absent>");
         EXPECT_FALSE(s.chunked);
       }},
      {"post empty", "POST", "/echo", {}, "", 200, "hello",
       [](const OutResponse&, const Seen& s) {
         EXPECT_EQ(HeaderOr(s.headers, "Content-Length"), "0");
         EXPECT_EQ(HeaderOr(s.headers, "Content-Type"), "<absent>");
       }},
      {"large put", "PUT", "/echo", {}, std::string(3 << 20, 'p'), 200, std::string(3 << 20, 'p'),
       [](const OutResponse&, const Seen& s) {
         EXPECT_EQ(s.method, "PUT");
         // libcurl by default adds Expect: 100-continue to large uploads, which would hold the
         // body back until the server reacts.
         EXPECT_EQ(HeaderOr(s.headers, "Expect"), "<absent>");
       }},
      {"delete", "DELETE", "/echo", {}, "", 200, "hello",
       [](const OutResponse& r, const Seen&) { EXPECT_EQ(HeaderOr(r.headers, "X-Method"), "DELETE"); }},
      {"head", "HEAD", "/echo", {}, "", 200, "",
       [](const OutResponse& r, const Seen&) { EXPECT_EQ(HeaderOr(r.headers, "Content-Length"), "5"); }},
      {"interim answer skipped", "GET", "/interim", {}, "", 201, "ok",
       [](const OutResponse& r, const Seen&) {
         // Headers of a 1xx answer belong to that answer alone and must not be mixed into the
         // final one.
         EXPECT_EQ(HeaderOr(r.headers, "X-Final"), "yes");
         EXPECT_EQ(HeaderOr(r.headers, "X-Interim"), "<absent>");
       }},
      {"redirect not followed", "GET", "/redirect", {}, "", 302, "",
       [](const OutResponse& r, const Seen&) { EXPECT_EQ(HeaderOr(r.headers, "Location"), "/echo"); }},
      {"no decompression", "GET", "/gzip", {}, "", 200, std::string("\x1f\x8b\x08\x00raw", 7),
       [](const OutResponse& r, const Seen&) { EXPECT_EQ(HeaderOr(r.headers, "Content-Encoding"), "gzip"); }},
      {"chunked with trailer", "GET", "/chunked", {}, "", 200, "abc",
       [](const OutResponse& r, const Seen&) { EXPECT_EQ(HeaderOr(r.headers, "X-Trailer"), "<absent>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server_.Requests().size();
    auto req = Req(c.method, server_.Url(c.path));
    req.headers = c.headers;
    req.body = c.body;
    auto r = Call(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.wantBody.size());
    // Compared as a bool, so that a mismatch in the 3 MiB case does not print both bodies.
    EXPECT_TRUE(r->body == c.wantBody);
    auto seen = server_.Requests();
    // Exactly one more request than before: a silent retry would show up here even when the answer
    // is right.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().body.size(), c.body.size());
    c.check(*r, seen.back());
  }
  // Every exchange above ran over one kept-alive connection.
  EXPECT_EQ(server_.Accepted(), 1);
}

TEST_F(CurlClientTest, ReusesConnections) {
  // Each call finishes before the next starts, so its connection is free to be used again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Call(Req("GET", server_.Url("/echo"))));
  EXPECT_EQ(server_.Accepted(), 1);
  EXPECT_EQ(server_.Closed(), 0);
}

TEST_F(CurlClientTest, TimeLimit) {
  auto ok = Req("GET", server_.Url("/delay?ms=10"));
  ok.timeout = 10s;
  ASSERT_TRUE(Call(ok));

  auto slow = Req("GET", server_.Url("/hang?key=SECRET"));
  // The limit is far below what /hang would need, so the error has to come from the client and not
  // from the server.
  slow.timeout = 200ms;
  auto r = Call(slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(is(r.error(), ErrCanceled));
  EXPECT_NE(r.error().text().find("context deadline exceeded"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("/hang"), std::string::npos) << r.error().text();
  // The path stays in the message to help find the call, but the query string is left out because
  // it can carry keys.
  EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error().text();
  // The half-answered connection is dropped, not pooled.
  EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == 1; }));
  ASSERT_TRUE(Call(Req("GET", server_.Url("/echo"))));
  // A second accept shows that the next call got a connection of its own.
  EXPECT_EQ(server_.Accepted(), 2);
}

TEST_F(CurlClientTest, CancelEndsCallAndConnection) {
  auto sig = std::make_shared<CancelSignal>();
  auto req = Req("GET", server_.Url("/hang"));
  req.cancel = sig;
  auto f = Spawn(client_->Do(req));
  // Waits for the server to have the request, so the signal hits a call in flight and not one that
  // is still queued.
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
  sig->Emit();
  auto r = Get(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == 1; }));

  // A signal emitted before the call starts ends it too.
  auto again = Req("GET", server_.Url("/hang"));
  again.cancel = sig;
  auto r2 = Call(again);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), ErrCanceled));
}

// The request's deadline bounds every call given its scope, as the call's own limit does.
TEST_F(CurlClientTest, ScopeDeadlineEndsCall) {
  auto scope = std::make_shared<CancelSignal>();
  scope->SetDeadline(CancelSignal::Clock::now() + 200ms);
  auto req = Req("GET", server_.Url("/hang"));
  // Much longer than the scope's 200 ms, so the scope is what ends the call. Although the scope
  // travels in the cancel field, its deadline must be reported as a deadline and not as a
  // cancellation.
  req.timeout = 10s;
  req.cancel = scope;
  auto r = Call(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_FALSE(is(r.error(), ErrCanceled));
}

TEST_F(CurlClientTest, FailuresAreErrors) {
  // Port 0 takes a free port from the system. Closing the listener again leaves a port number
  // where a connection is refused, as long as nothing else binds it meanwhile.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto refusedUrl = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/x";
  closed.close();
  struct Case {
    std::string name;
    OutRequest req;
    // A fragment to look for in the error text; "onnect" fits the word with a capital or a small
    // c.
    std::string wantText;
  } cases[] = {
      {"refused", Req("GET", refusedUrl), "onnect"},
      {"header injection", Req("GET", server_.Url("/echo")), "invalid value of request header X-Bad"},
      {"bad method", Req("GE T", server_.Url("/echo")), "invalid request method"},
      {"other scheme", Req("GET", "file:///etc/passwd"), "file"},
      {"answer too large", Req("GET", server_.Url("/big")), "larger than 1048576 bytes"},
  };
  // These two lines address rows by position: 1 is the header injection and 4 the oversized
  // answer. Inserting a row above either one means changing the index. The limit 1 << 20 is the
  // 1048576 in the expected text.
  cases[1].req.headers = {{"X-Bad", "v\r\nX-Injected: 1"}};
  cases[4].req.maxResponseBody = 1 << 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.wantText), std::string::npos) << r.error().text();
    EXPECT_FALSE(is(r.error(), ErrDeadlineExceeded));
    EXPECT_FALSE(is(r.error(), ErrCanceled));
  }
  // The line break in the value must not have split one header into two on the wire.
  for (const auto& s : server_.Requests()) EXPECT_EQ(HeaderOr(s.headers, "X-Injected"), "<absent>");
}

// Many calls at once from coroutines on several threads and strands; each caller
// resumes on its own executor.
TEST_F(CurlClientTest, ManyConcurrentCalls) {
  constexpr int kCalls = 50;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto strand = asio::make_strand(io_);
    // co_spawn is given the lambda itself and not its task, so it keeps the captures alive for as
    // long as the coroutine runs.
    calls.push_back(asio::co_spawn(
        strand,
        [this, i, strand]() -> Task<std::string> {
          auto r = co_await client_->Do(Req("GET", server_.Url("/delay?ms=20&id=" + std::to_string(i))));
          // Checked right after the await, before anything else could move the coroutine back to
          // its strand.
          if (!strand.running_in_this_thread()) co_return "resumed off its strand";
          if (!r) co_return r.error().text();
          co_return HeaderOr(r->headers, "X-Target");
        },
        asio::use_future));
  }
  // The id in the target comes back in the answer, so an answer handed to the wrong caller would
  // be noticed.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Get(calls[i]), "/delay?ms=20&id=" + std::to_string(i));
}

// Proxy settings come from the environment, but loopback always goes direct.
TEST_F(CurlClientTest, ProxyFromEnvironmentExceptLoopback) {
  // The test server stands in for the proxy, so both kinds of request end up in the same record.
  auto proxy = "http://127.0.0.1:" + std::to_string(server_.Port());
  const char* old = std::getenv("http_proxy");
  // Copied, because the pointer from getenv may no longer be valid once setenv has replaced the
  // value.
  std::string saved = old ? old : "";
  setenv("http_proxy", proxy.c_str(), 1);
  {
    // This client lives just while the variable is set, so the test does not depend on whether the
    // environment is read at construction or per call.
    CurlClient viaEnv(io_);
    auto call = [&](std::string url) { return Run(viaEnv.Do(Req("GET", std::move(url)))); };
    ASSERT_TRUE(call("http://example.invalid/p?q=1"));
    ASSERT_TRUE(call(server_.Url("/echo")));
    ASSERT_TRUE(call("http://localhost:" + std::to_string(server_.Port()) + "/echo"));
  }
  if (old)
    setenv("http_proxy", saved.c_str(), 1);
  else
    unsetenv("http_proxy");
  // A proxy is sent the full URL as the target and an origin server just the path, so the recorded
  // target tells which way a call went.
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "http://example.invalid/p?q=1");  // through the proxy
  EXPECT_EQ(seen[1].target, "/echo");
  EXPECT_EQ(seen[2].target, "/echo");
}

// A name (not an address) goes through curl's resolver, whose wake-up descriptor
// the loop watches too. Needs a host name that resolves to 127.0.0.1.
TEST_F(CurlClientTest, ResolvesNames) {
  // Through a proxy, the client would connect to the proxy and leave the host name to it.
  if (std::getenv("http_proxy") || std::getenv("all_proxy") || std::getenv("ALL_PROXY"))
    GTEST_SKIP() << "a proxy is set";
  std::string name = asio::ip::host_name();
  asio::ip::tcp::resolver resolver(io_);
  boost::system::error_code ec;
  bool loopback = false;
  for (const auto& e : resolver.resolve(asio::ip::tcp::v4(), name, "", ec))
    loopback = loopback || e.endpoint().address() == asio::ip::make_address("127.0.0.1");
  // localhost is left out because curl can answer that name itself, without its resolver.
  if (ec || !loopback || name == "localhost") GTEST_SKIP() << "host name does not resolve to 127.0.0.1";
  // The second round may find the name or the connection already at hand, and has to work as well.
  for (int i = 0; i < 2; ++i) {
    auto r = Call(Req("GET", "http://" + name + ":" + std::to_string(server_.Port()) + "/echo"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "hello");
  }
}

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate; it attempts
// the handshake for each connection.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds, so expiry is not the reason for the client to refuse it.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate is signed with its own key, so no
    // known authority vouches for it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so the ones made here
    // are given up.
    X509_free(cert);
    EVP_PKEY_free(key);
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto sock = acceptor_.accept(ec);
        if (ec) return;
        SSL* ssl = SSL_new(ctx_);
        // The socket object keeps ownership of the descriptor: SSL_free does not close it, and
        // sock does at the end of the round.
        SSL_set_fd(ssl, sock.native_handle());
        SSL_accept(ssl);  // the client gives up on the certificate
        SSL_free(ssl);
      }
    });
  }
  ~SelfSignedTlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // The failed accept is the loop's way out. The thread has to be gone before ctx_ is freed,
    // because it makes its sessions from it.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

TEST_F(CurlClientTest, VerifiesServerCertificates) {
  SelfSignedTlsServer tls;
  auto r = Call(Req("GET", tls.Url()));
  ASSERT_FALSE(r) << "an unknown certificate was accepted";
  // The text has to name the certificate, so that a connection that failed for another reason does
  // not pass for a refusal.
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
}

TEST_F(CurlClientTest, ClosingTheClientEndsCalls) {
  auto f = Spawn(client_->Do(Req("GET", server_.Url("/hang"))));
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
  // Destroyed on the test thread with the call still pending. The waiting coroutine must be
  // resumed with an error, or Get would run into its time limit.
  client_.reset();
  auto r = Get(f);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("closed"), std::string::npos) << r.error().text();
  EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == 1; }));
}

// --- streaming ---

TEST_F(CurlClientTest, StreamDeliversChunksAsTheyCome) {
  auto s = Open(Req("GET", server_.Url("/slow")));
  ASSERT_TRUE(s);
  auto head = Run(s->Head());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  // The header is passed on as received, while Next hands out the bytes without the chunk framing.
  EXPECT_EQ(HeaderOr(head->headers, "Transfer-Encoding"), "chunked");
  auto first = Run(s->Next());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "first");  // the server holds its last chunk until released
  server_.Release().Set();
  auto rest = Drain(*s);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "last");
  // Drain has already read the empty chunk; asking again past the end must give the same answer
  // and not an error or a hang.
  auto end = Run(s->Next());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
}

TEST_F(CurlClientTest, StreamReportsCutBody) {
  auto s = Open(Req("GET", server_.Url("/cut")));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Run(s->Head()));
  std::string got;
  Result<std::string> c;
  // Stops at an error or at an empty chunk, and the assertion below tells which it was. Bytes that
  // came before the cut are still delivered.
  do {
    c = Run(s->Next());
    if (c) got += *c;
  } while (c && !c->empty());
  ASSERT_FALSE(c) << "a cut body must not end cleanly";
  EXPECT_FALSE(is(c.error(), ErrCanceled));
  EXPECT_EQ(got, std::string(100, 'x'));
}

TEST_F(CurlClientTest, StreamUploadsPushedPieces) {
  // The middle piece is larger than 64 KiB, so it also covers pieces that do not fit a buffer of
  // that size.
  const std::vector<std::string> pieces = {"middle-", std::string(70000, 'b'), "-end"};
  struct Case {
    std::string name;
    bool knownLength;
  } cases[] = {{"chunked", false}, {"with length", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Req("POST", server_.Url("/upload"));
    req.body = "start-";
    std::string whole = req.body;
    for (const auto& p : pieces) whole += p;
    StreamOptions o;
    o.hasBody = true;
    // The length counts the first piece in req.body as well as the pushed ones: 6 + 7 + 70000 + 4
    // = 70017 bytes.
    if (c.knownLength) o.bodyLength = whole.size();
    auto s = Open(req, o);
    ASSERT_TRUE(s);
    auto sent = Run([&]() -> Task<Status> {
      for (const auto& p : pieces) {
        auto st = co_await s->WriteBody(p);
        if (!st) co_return st;
      }
      // Without a length, this call is what marks the end of the body.
      co_return co_await s->FinishBody();
    }());
    ASSERT_TRUE(sent) << sent.error().text();
    auto head = Run(s->Head());
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200);
    auto body = Drain(*s);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
    auto seen = server_.Requests().back();
    // A known length is sent as Content-Length, an unknown one as chunked encoding; the two
    // exclude each other.
    EXPECT_EQ(seen.chunked, !c.knownLength);
    EXPECT_EQ(HeaderOr(seen.headers, "Content-Length"), c.knownLength ? std::to_string(whole.size()) : "<absent>");
    EXPECT_EQ(HeaderOr(seen.headers, "Expect"), "<absent>");
    EXPECT_TRUE(seen.body == whole);
  }
}

// Streams reuse the handles of earlier streams: what one exchange set (an upload,
// a method, a body) never leaks into the next.
TEST_F(CurlClientTest, StreamHandlesCarryNothingOver) {
  // The order of the rows matters: a row follows the one whose leftovers it would reveal, such as
  // a GET after an upload or after a HEAD.
  struct Case {
    std::string name, method;
    bool push;
    std::string body;
  } cases[] = {
      {"pushed put", "PUT", true, "pushed"},
      {"get after an upload", "GET", false, ""},
      {"post with a given body", "POST", false, "given"},
      {"head", "HEAD", false, ""},
      {"get after head", "GET", false, ""},
      {"delete", "DELETE", false, ""},
      {"get after a custom method", "GET", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, server_.Url("/echo"));
    req.body = c.body;  // pushed as the first piece with hasBody
    StreamOptions o;
    // No bodyLength is set, so a pushed body goes out chunked, while the given body of the POST
    // row does not.
    o.hasBody = c.push;
    auto s = Open(req, o);
    ASSERT_TRUE(s);
    if (c.push) {
      ASSERT_TRUE(Run(s->FinishBody()));
    }
    auto head = Run(s->Head());
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(HeaderOr(head->headers, "X-Method"), c.method);
    auto body = Drain(*s);
    ASSERT_TRUE(body) << body.error().text();
    // HEAD has no body, a request without a body gets "hello", and any other body comes back as it
    // was sent.
    EXPECT_EQ(*body, c.method == "HEAD" ? "" : c.body.empty() ? "hello" : c.body);
    auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.chunked, c.push);
    // An upload or body size left on the handle would show up as a Content-Length here.
    if (c.method == "GET" || c.method == "HEAD" || c.method == "DELETE") {
      EXPECT_EQ(HeaderOr(seen.headers, "Content-Length"), "<absent>");
    }
  }
}

// A reader that does not pull makes the client stop reading the upstream instead
// of buffering its body.
TEST_F(CurlClientTest, SlowReaderHoldsBackUpstream) {
  auto s = Open(Req("GET", server_.Url("/big")));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Run(s->Head()));
  // Wait for the server's writes to stall against the paused client.
  std::size_t last = 0;
  int steady = 0;
  // Polls are 5 ms apart, so 20 equal readings in a row mean about 100 ms without progress, which
  // is taken as a stall.
  ASSERT_TRUE(WaitUntil([&] {
    auto now = server_.BigSent();
    steady = now == last ? steady + 1 : 0;
    last = now;
    return steady >= 20;
  }));
  EXPECT_LT(server_.BigSent(), TestServer::kBigSize);
  // 65536 + 16384 = 81920 bytes, far less than a client that buffered the whole body would need.
  // The peak is read again after draining, because resuming the transfer must not exceed it
  // either.
  const std::size_t bound = 64 * 1024 + 16 * 1024;
  EXPECT_LE(client_->PeakStreamBuffered(), bound);
  auto body = Drain(*s);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->size(), TestServer::kBigSize);
  EXPECT_LE(client_->PeakStreamBuffered(), bound);
}

// An upstream that does not read the request body holds the writer back: each
// WriteBody completes only once the transport took its piece.
TEST_F(CurlClientTest, SlowUpstreamHoldsBackWriter) {
  // 96 pieces of 1 MiB make 96 MiB, meant to be more than the socket buffers on both ends take in
  // while the server is not reading.
  constexpr std::size_t kPiece = 1 << 20, kPieces = 96;
  StreamOptions o;
  o.hasBody = true;
  o.bodyLength = kPiece * kPieces;
  auto s = Open(Req("POST", server_.Url("/stall")), o);
  ASSERT_TRUE(s);
  // Written by the coroutine on the loop's thread and read by the test thread, hence atomic.
  std::atomic<std::size_t> pushed{0};
  auto writer = asio::co_spawn(
      io_,
      [&]() -> Task<Status> {
        // Lives in the coroutine frame, so it stays valid while a WriteBody is waiting.
        const std::string piece(kPiece, 'u');
        for (std::size_t i = 0; i < kPieces; ++i) {
          auto st = co_await s->WriteBody(piece);
          if (!st) co_return st;
          pushed += piece.size();
        }
        co_return co_await s->FinishBody();
      },
      asio::use_future);
  std::size_t last = 0;
  int steady = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto now = pushed.load();
    steady = now == last ? steady + 1 : 0;
    last = now;
    return steady >= 20;
  }));
  EXPECT_LT(pushed.load(), kPiece * kPieces);
  // From here on the server reads, so the writer has to wake up and deliver the rest; the byte
  // count at the end shows that nothing was lost in the stall.
  server_.Release().Set();
  auto st = Get(writer);
  ASSERT_TRUE(st) << "after " << pushed.load() << " bytes: " << st.error().text();
  auto head = Run(s->Head());
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(server_.Requests().back().bodySize, kPiece * kPieces);
}

TEST_F(CurlClientTest, StreamEndingClosesUpstream) {
  enum How { kCancel, kDestroy, kSignal };
  struct Case {
    std::string name;
    How how;
  } cases[] = {{"Cancel", kCancel}, {"destroyed", kDestroy}, {"cancel signal", kSignal}};
  // Counts the connections that should be closed by now: each way of ending a stream has to close
  // its own, so none goes back for reuse.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = std::make_shared<CancelSignal>();
    auto req = Req("GET", server_.Url("/drip"));
    req.cancel = sig;
    auto s = Open(req);
    ASSERT_TRUE(s);
    ASSERT_TRUE(Run(s->Head()));
    auto first = Run(s->Next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "first");
    // A destroyed stream can no longer be asked for an error, so the closed connection is the sole
    // evidence in this case.
    if (c.how == kDestroy) {
      s.reset();
    } else {
      if (c.how == kCancel)
        s->Cancel();
      else
        sig->Emit();
      auto next = Run(s->Next());
      ASSERT_FALSE(next);
      EXPECT_TRUE(is(next.error(), ErrCanceled)) << next.error().text();
    }
    ++n;
    EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == n; }));
  }
}

TEST_F(CurlClientTest, StreamTimeLimits) {
  // A limit of 0 ms means none: the /hang rows have a total of 0 and still wait out their 200 ms
  // for the head.
  auto limits = [](std::chrono::milliseconds head, std::chrono::milliseconds total, bool push) {
    StreamOptions o;
    o.headTimeout = head;
    o.totalTimeout = total;
    o.hasBody = push;
    return o;
  };
  struct Case {
    std::string name, path;
    StreamOptions opt;
    bool headArrives;
    std::string wantText;
  } cases[] = {
      {"head", "/hang", limits(200ms, 0ms, false), false, "no answer head within 200ms"},
      {"head after a pushed body", "/hang", limits(200ms, 0ms, true), false, "no answer head within 200ms"},
      {"whole exchange", "/drip", limits(10s, 300ms, false), true, "time limit of 300ms reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(Req(c.opt.hasBody ? "POST" : "GET", server_.Url(c.path)), c.opt);
    ASSERT_TRUE(s);
    // The pushed body is sent to its end first, so that what is missing is the answer and not the
    // rest of the request.
    if (c.opt.hasBody) {
      ASSERT_TRUE(Run(s->WriteBody("data")));
      ASSERT_TRUE(Run(s->FinishBody()));
    }
    auto head = Run(s->Head());
    Error err;
    // Here the head comes in time and the total limit strikes during the body, so the error
    // appears while draining and not from Head.
    if (c.headArrives) {
      ASSERT_TRUE(head) << head.error().text();
      auto body = Drain(*s);
      ASSERT_FALSE(body);
      err = body.error();
    } else {
      ASSERT_FALSE(head);
      err = head.error();
    }
    EXPECT_TRUE(is(err, ErrDeadlineExceeded));
    EXPECT_NE(err.text().find(c.wantText), std::string::npos) << err.text();
  }
}


// --- one engine per context ---

// The server's layout: a pool of single-threaded contexts, one engine each.
class PerCoreClientTest : public ::testing::Test {
 protected:
  static constexpr unsigned kCores = 3;
  // fn makes the coroutine; co_spawn keeps fn (and its captures) alive while it runs.
  template <class F>
  auto Spawn(unsigned core, F fn) {
    return asio::co_spawn(pool_.context(core), std::move(fn), asio::use_future);
  }
  template <class F>
  auto Run(unsigned core, F fn) {
    auto f = Spawn(core, std::move(fn));
    return Get(f);
  }
  void SetUp() override {
    CurlClientOptions o;
    // Called on the engines' threads, several of them at once, hence the lock. The thread id taken
    // here is that of the curl work itself, and the URL is copied because the record outlives the
    // callback.
    o.onEnd = [this](const ExchangeEnd& e) {
      std::lock_guard lk(mu_);
      ends_.push_back({std::string(e.url), std::this_thread::get_id(), e.error ? e.error->text() : ""});
    };
    client_ = std::make_unique<CurlClient>(pool_, o);
    runner_ = std::thread([this] { pool_.Run(); });
    // Asks each context in turn which thread runs it, so that index i holds the thread of core i.
    // This needs the pool to be running already.
    for (unsigned i = 0; i < kCores; ++i) threadOf_.push_back(Run(i, []() -> Task<std::thread::id> {
      co_return std::this_thread::get_id();
    }));
  }
  void TearDown() override {
    // The callback uses mu_ and ends_, which are declared after the client and so destroyed before
    // it. The client therefore has to go here, while they still exist.
    client_.reset();
    // Each context runs its engine's shutdown (queued first) before it stops.
    for (unsigned i = 0; i < kCores; ++i) Run(i, []() -> Task<void> { co_return; });
    for (unsigned i = 0; i < kCores; ++i) pool_.context(i).stop();
    runner_.join();
  }
  struct End {
    std::string url;
    std::thread::id thread;
    std::string error;
  };
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<End> Ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }

  IoPool pool_{kCores};
  std::thread runner_;
  std::vector<std::thread::id> threadOf_;
  TestServer server_;
  std::unique_ptr<CurlClient> client_;
  std::mutex mu_;
  std::vector<End> ends_;
};

// Exchanges started on every context at once each run and end on the thread of
// the context that started them: the curl work itself (reported where it ends),
// not only the caller's resumption.
TEST_F(PerCoreClientTest, ExchangesStayOnTheirCore) {
  constexpr int kPerCore = 20;
  std::vector<std::future<std::string>> calls;
  for (unsigned core = 0; core < kCores; ++core) {
    for (int i = 0; i < kPerCore; ++i) {
      auto path = fmt::format("/delay?ms=5&core={}&i={}", core, i);
      // True for i = 0, 4, 8, 12 and 16, so 5 of the 20 calls on a core are streams and the other
      // 15 go through Do.
      const bool stream = i % 4 == 0;
      calls.push_back(Spawn(core, [this, core, path, stream]() -> Task<std::string> {
        OutRequest r;
        r.url = server_.Url(path);
        std::string got;
        if (stream) {
          auto s = co_await client_->Open(r, StreamOptions{});
          if (!s) co_return s.error().text();
          auto head = co_await (*s)->Head();
          if (!head) co_return head.error().text();
          for (;;) {
            auto c = co_await (*s)->Next();
            if (!c) co_return c.error().text();
            if (c->empty()) break;
            got += *c;
          }
        } else {
          auto res = co_await client_->Do(r);
          if (!res) co_return res.error().text();
          got = res->body;
        }
        // Covers the caller's side; the thread on which the exchange itself ended is compared
        // below.
        if (std::this_thread::get_id() != threadOf_[core]) co_return "resumed on another thread";
        co_return got;
      }));
    }
  }
  for (auto& c : calls) EXPECT_EQ(Get(c), "late");
  // Every exchange ended on a pool thread, each core's share on its own thread.
  auto ends = Ends();
  // 3 cores times 20 calls give 60 records. This relies on an exchange being reported before its
  // caller gets the result.
  ASSERT_EQ(ends.size(), calls.size());
  std::map<std::thread::id, int> perThread;
  for (const auto& e : ends) {
    EXPECT_EQ(e.error, "") << e.url;
    ++perThread[e.thread];
  }
  // Looking up a thread that is not in the map gives 0, so a core without exchanges fails the
  // comparison.
  for (unsigned core = 0; core < kCores; ++core) EXPECT_EQ(perThread[threadOf_[core]], kPerCore) << "core " << core;
}

// The incoming connection that goes away may be served by another core than the
// one its outbound exchange runs on: the signal crosses over, the exchange still
// ends on its own core, and its connection is dropped.
TEST_F(PerCoreClientTest, CancelFromAnotherCore) {
  auto sig = std::make_shared<CancelSignal>();
  OutRequest r;
  r.url = server_.Url("/hang");
  r.cancel = sig;
  auto call = Spawn(0, [this, r]() { return client_->Do(r); });
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
  // Runs on the thread of core 1, while the exchange belongs to core 0.
  Run(1, [sig]() -> Task<void> {
    sig->Emit();
    co_return;
  });
  auto res = Get(call);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled)) << res.error().text();
  EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == 1; }));
  auto ends = Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].thread, threadOf_[0]);
  // The end report carries the cancellation too, not just the caller's result.
  EXPECT_NE(ends[0].error.find("context canceled"), std::string::npos) << ends[0].error;

  // A stream opened on core 2 and cancelled from core 1 ends the same way.
  auto sig2 = std::make_shared<CancelSignal>();
  OutRequest d;
  d.url = server_.Url("/drip");
  d.cancel = sig2;
  auto next = Spawn(2, [this, d]() -> Task<std::string> {
    auto s = co_await client_->Open(d, StreamOptions{});
    if (!s) co_return s.error().text();
    // Next is awaited without asking for the head first, which a stream allows.
    auto first = co_await (*s)->Next();
    if (!first || *first != "first") co_return "no first chunk";
    auto more = co_await (*s)->Next();
    co_return more ? "not cancelled" : more.error().text();
  });
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 2; }));
  // The request count shows just that the server has the request. The pause gives the reader time
  // to take the first chunk and wait in the second Next; a signal sent too early could end in "no
  // first chunk".
  std::this_thread::sleep_for(50ms);
  Run(1, [sig2]() -> Task<void> {
    sig2->Emit();
    co_return;
  });
  EXPECT_NE(Get(next).find("context canceled"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return server_.Closed() == 2; }));
  ends = Ends();
  ASSERT_EQ(ends.size(), 2u);
  // The records are in the order in which the exchanges ended, so the stream is the second.
  EXPECT_EQ(ends[1].thread, threadOf_[2]);
}

// A caller on no engine's context (a worker thread's own loop) is served by one
// and resumes on its own executor.
TEST_F(PerCoreClientTest, CallerOffThePool) {
  asio::io_context other;
  // Keeps run() from returning before the coroutine is queued, and while its call is being served
  // on a pool thread.
  auto guard = asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  OutRequest r;
  r.url = server_.Url("/echo");
  auto f = asio::co_spawn(other, [&]() -> Task<std::string> {
    auto res = co_await client_->Do(r);
    if (!other.get_executor().running_in_this_thread()) co_return "resumed elsewhere";
    co_return res ? res->body : res.error().text();
  }, asio::use_future);
  EXPECT_EQ(Get(f), "hello");
  // With the guard gone, run() returns once nothing is pending, so the join also shows that the
  // call left no work behind on the foreign loop.
  guard.reset();
  t.join();
}

}  // namespace
}  // namespace tw::net
