#include <openssl/sha.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/redis_client.hpp"

namespace tw::net {
namespace {


using std::chrono::steady_clock;

// Names the part in the error through what and leaves its content out, so a bad password is not
// echoed.
Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  auto out = text::Unescape(s, false);
  if (!out) return Fail(fmt::format("invalid escape in the {}", what));
  return std::move(*out);
}

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "63x" leaves p short of the end and is refused. Overflow arrives through ec.
std::optional<int> smallNumber(std::string_view s, int max) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

Result<RedisEndpoint> ParseRedisURL(std::string_view url) {
  constexpr std::string_view plain = "redis://", tls = "rediss://";
  RedisEndpoint ep;
  if (url.starts_with(tls))
    return Fail("rediss:// needs TLS, which the installed hiredis (0.14) does not offer; reach the server over "
                "redis:// through a TLS tunnel instead");
  if (!url.starts_with(plain)) return Fail("the address must start with redis://");
  std::string_view rest = url.substr(plain.size());
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) return Fail("query and fragment are not supported");
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // Splits at the last "@" but the first ":", so "u:a:b@c@host" gives user "u", password "a:b@c"
  // and host "host".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info, pass;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    } else {
      // "redis://secret@host": a lone value is the password, as most clients read it.
      pass = info;
      user = {};
    }
    // Decoding waits until the split is done, so an escaped "%3A" or "%40" becomes part of the
    // name or password and not a separator.
    auto u = percentDecode(user, "user name");
    if (!u) return Fail(u.error());
    auto p = percentDecode(pass, "password");
    if (!p) return Fail(p.error());
    ep.User = std::move(*u);
    ep.Password = std::move(*p);
  }
  std::string_view host = rest, port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:6380" gives host "::1"
  // and port "6380".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("unclosed [ in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid host");
      port = after.substr(1);
      if (port.empty()) return Fail("empty port");
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return Fail("empty port");
  }
  if (host.empty()) return Fail("no host");
  ep.Host = std::string(host);
  // Empty here means that no colon was given, since a colon with nothing after it has already
  // failed; the record's default port then stays.
  if (!port.empty()) {
    auto n = smallNumber(port, 65535);
    if (!n || *n == 0) return Fail("invalid port");
    ep.Port = *n;
  }
  // A bare trailing slash leaves the path empty and the database at 0.
  if (!path.empty()) {
    auto n = smallNumber(path, 1 << 20);
    if (!n) return Fail("the path must be a database number");
    ep.Database = *n;
  }
  return ep;
}

std::string ScriptSHA1(std::string_view script) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  // Two digits for each byte, zero-padded: 0x0a must give "0a", or the digest would come out short
  // and not match.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace tw::net
