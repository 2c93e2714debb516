/*
 * Parses a multipart/form-data body while it streams in, without holding it whole. The tokenizer
 * is a state machine that turns bytes into events and strips what it used from the caller's view;
 * the reader owns the buffer, refills it on NeedMore and turns events into parts and data. The
 * states run from Preamble through AfterDelimiter, Headers and Data back to AfterDelimiter, until
 * the closing delimiter leads to Epilogue; Failed is final. Data views point into the reader's
 * buffer and hold only until its next call.
 */
#include "http/multipart.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "core/text.hpp"

namespace tw::http {
namespace {

struct MediaType {
  std::string type;  // lower-case
  std::vector<std::pair<std::string, std::string>> params;  // keys lower-case
  // The first match wins. The pointer lives only as long as this MediaType.
  const std::string* Param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return &v;
    return nullptr;
  }
};

// "type; key=value; key="quoted \" value"" (RFC 2045/7231 parameters). Lenient:
// a malformed parameter ends the list.
MediaType parseMediaType(std::string_view s) {
  MediaType mt;
  auto semi = s.find(';');
  for (char c : text::TrimOWS(s.substr(0, semi))) mt.type.push_back(text::LowerAscii(c));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
  while (!rest.empty()) {
    rest = text::TrimOWS(rest);
    if (rest.empty()) break;
    // For form-data; name="a\"b"; filename=x.txt the loop stores name as a"b and filename as
    // x.txt.
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key;
    for (char c : text::TrimOWS(rest.substr(0, eq))) key.push_back(text::LowerAscii(c));
    rest = text::TrimOWS(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(c);
        }
      }
      // An unclosed quote drops this parameter and ends the list; the ones read before it stay.
      if (!closed) break;
      rest.remove_prefix(i);
      // Whatever stands between the closing quote and the next semicolon is skipped.
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      auto next = rest.find(';');
      value = std::string(text::TrimOWS(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

// RFC 5987/2231 ext-value: charset'lang'percent-encoded.
std::string decodeExtValue(std::string_view v) {
  auto q1 = v.find('\'');
  auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 != std::string_view::npos) v = v.substr(q2 + 1);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    int hi = 0, lo = 0;
    if (v[i] == '%' && i + 2 < v.size() && (hi = text::HexDigitValue(v[i + 1])) >= 0 &&
        (lo = text::HexDigitValue(v[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  MediaType mt = parseMediaType(contentType);
  if (mt.type != "multipart/form-data") return Fail(ErrNotMultipart);
  const std::string* b = mt.Param("boundary");
  if (!b || b->empty()) return Fail(Error(ErrMultipart, "no multipart boundary param in Content-Type"));
  // A CR inside the boundary would break the partial-delimiter checks below, which rely on the
  // only '\r' of delim_ being its first byte.
  if (b->size() > 200 || b->find_first_of("\r\n") != std::string::npos)
    return Fail(Error(ErrMultipart, "multipart: invalid boundary"));
  return *b;
}

// ---- tokenizer ----

MultipartTokenizer::MultipartTokenizer(std::string boundary, MultipartLimits lim)
    : delim_("\r\n--" + boundary), lim_(lim) {}

// Failure sticks: later calls to Next return Error again with the same err_.
MultipartTokenizer::Event MultipartTokenizer::fail(std::string why) {
  st_ = State::Failed;
  err_ = Error(ErrMultipart, std::move(why));
  return Event::Error;
}

int MultipartTokenizer::delimiterAt(std::string_view in, std::size_t pos, bool atEnd) const {
  return afterBoundary(in.substr(pos + delim_.size()), atEnd);
}

// Decides whether the bytes after a boundary complete a delimiter: 1 yes, -1 no, 0 not known yet,
// which atEnd turns into -1. With boundary AB, "--AB--" and "--AB" plus a blank and CRLF give 1,
// while "--ABC" gives -1 and remains ordinary content. Nothing is consumed here.
int MultipartTokenizer::afterBoundary(std::string_view rest, bool atEnd) const {
  if (rest.empty()) return atEnd ? -1 : 0;
  if (rest[0] == '-') {
    if (rest.size() < 2) return atEnd ? -1 : 0;
    return rest[1] == '-' ? 1 : -1;
  }
  std::size_t i = 0;
  // Without a bound, endless blanks would stay undecided and fill the reader's buffer.
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) {
    if (++i > kMaxPadding) return -1;
  }
  if (i == rest.size()) return atEnd ? -1 : 0;
  if (rest[i] != '\r') return -1;
  if (i + 1 == rest.size()) return atEnd ? -1 : 0;
  return rest[i + 1] == '\n' ? 1 : -1;
}

Status MultipartTokenizer::parseHeaders(std::string_view block) {
  // Starts from an empty part, so no name or filename carries over from the previous one.
  part_ = MultipartPart{};
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    // A blank-led first line has no header to continue and is parsed as a header itself.
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {  // folded
      headers.back().second.append(" ").append(text::TrimOWS(line));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail(Error(ErrMultipart, "multipart: malformed part header"));
    headers.emplace_back(std::string(text::TrimOWS(line.substr(0, colon))), std::string(text::TrimOWS(line.substr(colon + 1))));
  }
  // The first non-empty Content-Type wins, whereas a later form-data disposition overwrites the
  // name of an earlier one.
  for (const auto& [name, value] : headers) {
    if (text::EqualFoldAscii(name, "Content-Type")) {
      if (part_.contentType.empty()) part_.contentType = value;
    } else if (text::EqualFoldAscii(name, "Content-Disposition")) {
      MediaType d = parseMediaType(value);
      if (d.type != "form-data") continue;
      if (const std::string* n = d.Param("name")) part_.name = *n;
      std::string filename;
      // The extended form takes precedence over the plain filename; an empty result leaves
      // part_.filename untouched.
      if (const std::string* f = d.Param("filename*")) filename = decodeExtValue(*f);
      else if (const std::string* f2 = d.Param("filename")) filename = *f2;
      if (!filename.empty()) part_.filename = std::move(filename);
    }
  }
  return {};
}

// Returns one event and removes the bytes it used from the front of in. After NeedMore the caller
// must offer the remainder again with new bytes behind it. With atEnd set NeedMore is never
// returned, since undecided input then becomes content or an error.
MultipartTokenizer::Event MultipartTokenizer::Next(std::string_view& in, bool atEnd) {
  data_ = {};
  for (;;) {
    switch (st_) {
      case State::Failed:
        return Event::Error;
      case State::Epilogue:
        in.remove_prefix(in.size());
        return Event::End;

      case State::Preamble: {
        // The first delimiter may open the body without the leading CRLF.
        if (atStart_) {
          std::string_view open = std::string_view(delim_).substr(2);
          if (in.size() < open.size()) {
            // The input is still a prefix of the opening delimiter, so nothing is consumed and
            // atStart_ stays set.
            if (open.starts_with(in) && !atEnd) return Event::NeedMore;
          } else if (in.starts_with(open)) {
            int r = afterBoundary(in.substr(open.size()), atEnd);
            if (r == 0) return Event::NeedMore;
            if (r > 0) {
              atStart_ = false;
              in.remove_prefix(open.size());
              st_ = State::AfterDelimiter;
              continue;
            }
          }
          atStart_ = false;
        }
        std::size_t from = 0;
        for (;;) {
          auto k = in.find(delim_, from);
          if (k == std::string_view::npos) break;
          int r = delimiterAt(in, k, atEnd);
          if (r > 0) {
            in.remove_prefix(k + delim_.size());
            st_ = State::AfterDelimiter;
            break;
          }
          // Drops the preamble but keeps the undecided delimiter at the front, to be judged again
          // with more bytes.
          if (r == 0) {
            in.remove_prefix(k);
            return Event::NeedMore;
          }
          from = k + 1;
        }
        // The break above leaves only the inner loop, so the state tells whether a delimiter was
        // found.
        if (st_ == State::AfterDelimiter) continue;
        if (atEnd) return fail("multipart: unexpected end of body");
        // keep a possible partial delimiter at the end
        std::size_t keep = 0;
        // With boundary AB, delim_ has 6 bytes; input ending in "\r\n-" keeps those 3, because the
        // rest may follow in the next read. Checking the last '\r' is enough, as delim_ holds just
        // one.
        auto cr = in.rfind('\r');
        if (cr != std::string_view::npos && in.size() - cr < delim_.size() &&
            std::string_view(delim_).starts_with(in.substr(cr)))
          keep = in.size() - cr;
        in.remove_prefix(in.size() - keep);
        return Event::NeedMore;
      }

      case State::AfterDelimiter: {
        if (in.size() < 2) {
          if (atEnd) return fail("multipart: unexpected end of body");
          return Event::NeedMore;
        }
        // afterBoundary approved this tail without consuming it, so the dashes, or the padding and
        // CRLF, are taken off here.
        if (in[0] == '-' && in[1] == '-') {
          in.remove_prefix(2);
          st_ = State::Epilogue;
          return Event::End;
        }
        std::size_t i = 0;
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
        if (i + 1 >= in.size()) {
          if (atEnd) return fail("multipart: unexpected end of body");
          return Event::NeedMore;
        }
        if (in[i] != '\r' || in[i + 1] != '\n') return fail("multipart: malformed boundary line");
        in.remove_prefix(i + 2);
        st_ = State::Headers;
        headerBuf_.clear();
        continue;
      }

      case State::Headers: {
        std::size_t old = headerBuf_.size();
        // The 4 extra bytes let a block of exactly maxHeaderBytes fit with its terminator. The
        // subtraction cannot wrap, because a buffer that reaches this size without a terminator
        // has already failed.
        std::size_t room = lim_.maxHeaderBytes + 4 - old;
        std::size_t take = std::min(in.size(), room);
        headerBuf_.append(in.substr(0, take));
        std::size_t blockEnd = std::string::npos, termLen = 0;
        // A part without headers begins with its CRLF at once. Otherwise the search restarts three
        // bytes before the new input, or a terminator split into "\r\n\r" and "\n" would be
        // missed.
        if (headerBuf_.size() >= 2 && headerBuf_[0] == '\r' && headerBuf_[1] == '\n') {
          blockEnd = 0;
          termLen = 2;
        } else if (auto p = headerBuf_.find("\r\n\r\n", old >= 3 ? old - 3 : 0); p != std::string::npos) {
          blockEnd = p;
          termLen = 4;
        }
        if (blockEnd == std::string::npos) {
          in.remove_prefix(take);
          if (headerBuf_.size() >= lim_.maxHeaderBytes + 4) return fail("multipart: part header too long");
          if (atEnd) return fail("multipart: unexpected end of body");
          return Event::NeedMore;
        }
        // The buffer may have copied part data too, so only the header's share leaves in: with old
        // 10, blockEnd 20 and termLen 4, 14 bytes go.
        in.remove_prefix(blockEnd + termLen - old);
        headerBuf_.resize(blockEnd);
        if (auto st = parseHeaders(headerBuf_); !st) {
          st_ = State::Failed;
          err_ = st.error();
          return Event::Error;
        }
        headerBuf_.clear();
        headerBuf_.shrink_to_fit();
        if (++parts_ > lim_.maxParts) return fail("multipart: too many parts");
        st_ = State::Data;
        return Event::PartBegin;
      }

      case State::Data: {
        std::size_t from = 0;
        for (;;) {
          auto k = in.find(delim_, from);
          if (k == std::string_view::npos) break;
          int r = delimiterAt(in, k, atEnd);
          if (r < 0) {
            from = k + 1;
            continue;
          }
          // This holds for an undecided delimiter too: the bytes before it are content either way,
          // and it moves to the front for the next call.
          if (k > 0) {  // the data before it first
            data_ = in.substr(0, k);
            in.remove_prefix(k);
            return Event::Data;
          }
          if (r == 0) {
            if (atEnd) return fail("multipart: unexpected end of body");
            return Event::NeedMore;
          }
          in.remove_prefix(delim_.size());
          st_ = State::AfterDelimiter;
          return Event::PartEnd;
        }
        // Hands out all but a possible delimiter start. If the body ends inside a part, its last
        // data still comes out first and a following call fails.
        std::size_t safe = in.size();
        auto cr = in.rfind('\r');
        if (cr != std::string_view::npos && in.size() - cr < delim_.size() &&
            std::string_view(delim_).starts_with(in.substr(cr)))
          safe = cr;
        if (safe > 0) {
          data_ = in.substr(0, safe);
          in.remove_prefix(safe);
          return Event::Data;
        }
        if (atEnd) return fail("multipart: unexpected end of body");
        return Event::NeedMore;
      }
    }
  }
}

// ---- reader ----

MultipartReader::MultipartReader(Context& ctx, std::string boundary, std::uint64_t limit, std::size_t bufferSize)
    : ctx_(ctx), tok_(std::move(boundary)), limit_(limit) {
  // After NeedMore the unused tail stays in the buffer and the next read needs room behind it,
  // since a read of 0 bytes counts as the end of the body. Hence the minimum, whatever bufferSize
  // asks for.
  buf_.resize(std::max(bufferSize, tok_.MaxPending() * 2 + 1024));
}

Task<Result<MultipartTokenizer::Event>> MultipartReader::next() {
  for (;;) {
    std::string_view in(buf_.data() + start_, end_ - start_);
    auto ev = tok_.Next(in, eof_);
    // The tokenizer strips only from the front, so the length left gives the new start.
    start_ = end_ - in.size();
    if (ev != MultipartTokenizer::Event::NeedMore) co_return ev;
    // Moves the tail to the front to free space: with start_ 900 and end_ 905, 5 bytes go to
    // offset 0. This overwrites data handed out earlier.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = co_await ctx_.ReadSome(buf_.data() + end_, buf_.size() - end_);
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      // One more round lets the tokenizer settle the tail; it cannot ask for more now, so nothing
      // is read past the end.
      eof_ = true;
      continue;
    }
    total_ += *n;
    // Counts raw bytes, delimiters and headers included. A body of exactly limit_ bytes passes.
    if (total_ > limit_) co_return Fail(ErrBodyTooLarge);
    end_ += *n;
  }
}

Task<Result<std::optional<MultipartPart>>> MultipartReader::NextPart() {
  using E = MultipartTokenizer::Event;
  // Runs past unread data of the current part. Once done_ is set, further calls return an empty
  // optional without reading.
  while (!done_) {
    auto ev = co_await next();
    if (!ev) co_return Fail(ev.error());
    switch (*ev) {
      case E::PartBegin:
        inPart_ = true;
        co_return std::optional<MultipartPart>(tok_.part());
      case E::PartEnd:
        inPart_ = false;
        break;
      case E::End:
        done_ = true;
        inPart_ = false;
        break;
      case E::Error:
        co_return Fail(tok_.error());
      default:
        break;  // data of a part the caller did not read
    }
  }
  co_return std::optional<MultipartPart>();
}

Task<Result<std::string_view>> MultipartReader::ReadData() {
  using E = MultipartTokenizer::Event;
  // An empty view means the part is over. It cannot be mistaken for data, because a Data event
  // carries at least one byte. Calling again after the end consumes nothing, so the next part
  // stays for NextPart.
  if (!inPart_) co_return std::string_view{};
  auto ev = co_await next();
  if (!ev) co_return Fail(ev.error());
  switch (*ev) {
    case E::Data:
      co_return tok_.data();
    case E::PartEnd:
      inPart_ = false;
      co_return std::string_view{};
    case E::Error:
      co_return Fail(tok_.error());
    default:
      inPart_ = false;
      co_return Fail(Error(ErrMultipart, "multipart: unexpected event in part data"));
  }
}

}  // namespace tw::http
