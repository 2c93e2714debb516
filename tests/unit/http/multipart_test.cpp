// The streaming multipart parser: the same parts whatever the read sizes, the
// delimiter look-alikes that are data, malformed bodies, and the reader's limit.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include "support/fake_connection.hpp"

namespace tw::http {
namespace {

// What one run produced. A good run has ended set and error empty; a failed one keeps the parts
// begun before the error.
struct Parsed {
  struct P {
    std::string name;
    // Empty when the part names no file, and also when it gives an empty file name.
    std::optional<std::string> filename;
    std::string contentType;
    std::string data;
  };
  std::vector<P> parts;
  bool ended = false;
  std::string error;
};

// Feeds body in pieces of the given sizes (the last size repeats), keeping the
// unconsumed rest in front of new bytes like a reader does.
Parsed tokenize(std::string_view boundary, std::string_view body, std::vector<std::size_t> sizes) {
  MultipartTokenizer tok{std::string(boundary)};
  Parsed out;
  std::string pending;
  // pos counts the body bytes already handed over, and si picks the size of the next piece.
  std::size_t pos = 0, si = 0;
  bool atEnd = false;
  // The bound turns a tokenizer that stops advancing into a "no progress" failure instead of a
  // hanging test.
  for (int guard = 0; guard < 1000000; ++guard) {
    std::string_view in(pending);
    // Next moves the front of the view past what it consumed, so the difference between the sizes
    // of pending and in is the number of bytes to drop.
    auto ev = tok.Next(in, atEnd);
    // data() points into pending: drop the consumed bytes only after using it
    struct Drop {
      std::string& p;
      std::size_t n;
      ~Drop() { p.erase(0, n); }
    } drop{pending, pending.size() - in.size()};
    switch (ev) {
      case MultipartTokenizer::Event::NeedMore: {
        // Drops the consumed bytes before new ones are added. The count is then zeroed, or the
        // destructor would remove as many bytes again at the end of this round.
        pending.erase(0, drop.n);
        drop.n = 0;
        // Once told that the input has ended, the tokenizer must finish with End or Error; asking
        // for more is a failure.
        if (atEnd) {
          out.error = "NeedMore at end";
          return out;
        }
        // With sizes {3, 7} and 20 bytes the pieces are 3, 7, 7 and 3: the last size repeats and
        // is cut to what remains.
        std::size_t n = std::min(sizes[std::min(si, sizes.size() - 1)], body.size() - pos);
        ++si;
        pending.append(body.substr(pos, n));
        pos += n;
        // The end is announced together with the last bytes. An empty body gets here too, with a
        // piece of 0 bytes, and so cannot loop on NeedMore.
        if (pos == body.size()) atEnd = true;
        break;
      }
      case MultipartTokenizer::Event::PartBegin:
        out.parts.push_back({tok.part().name, tok.part().filename, tok.part().contentType, {}});
        break;
      case MultipartTokenizer::Event::Data:
        EXPECT_FALSE(tok.data().empty());
        out.parts.back().data.append(tok.data());
        break;
      case MultipartTokenizer::Event::PartEnd:
        break;
      case MultipartTokenizer::Event::End:
        out.ended = true;
        return out;
      case MultipartTokenizer::Event::Error:
        out.error = tok.error().text();
        return out;
    }
  }
  out.error = "no progress";
  return out;
}

// Lines such as "--XyZz" open like the delimiter, but what follows the boundary makes them data.
// They can only be told apart by looking past the boundary, which may lie in the next read.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"auction_id\"\r\n"
    "\r\n"
    "A-1\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"run list.csv\"\r\n"
    "Content-Type: text/csv\r\n"
    "\r\n"
    "vin,make\r\n--XyZz,not a delimiter\r\n--XyZ-,nor this\r\n-- XyZ\r\n\r\n"
    "--XyZ  \t\r\n"  // transport padding after the boundary
    "Content-Disposition: form-data; name=\"csv_file\"; filename*=UTF-8''%C3%A9.csv\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

TEST(MultipartTokenizer, SamePartsAtEverySplit) {
  // The line break in front of a delimiter belongs to the delimiter. The body has two after "--
  // XyZ", so the part's data keeps one.
  const std::string csv = "vin,make\r\n--XyZz,not a delimiter\r\n--XyZ-,nor this\r\n-- XyZ\r\n";
  // An ASSERT inside the lambda leaves only the lambda, so the splits after a failing one are
  // still tried. The text in how tells which split failed.
  auto check = [&](const Parsed& p, const std::string& how) {
    ASSERT_EQ(p.error, "") << how;
    ASSERT_TRUE(p.ended) << how;
    ASSERT_EQ(p.parts.size(), 4u) << how;
    EXPECT_EQ(p.parts[0].name, "auction_id");
    EXPECT_FALSE(p.parts[0].filename);
    EXPECT_EQ(p.parts[0].data, "A-1");
    EXPECT_EQ(p.parts[1].name, "file");
    EXPECT_EQ(p.parts[1].filename, "run list.csv");
    EXPECT_EQ(p.parts[1].contentType, "text/csv");
    EXPECT_EQ(p.parts[1].data, csv) << how;
    EXPECT_EQ(p.parts[2].name, "csv_file");
    // The extended filename* form is percent-decoded: %C3%A9 becomes the two UTF-8 bytes of one
    // letter.
    EXPECT_EQ(p.parts[2].filename, "\xc3\xa9.csv");
    EXPECT_EQ(p.parts[2].data, "");
    EXPECT_EQ(p.parts[3].name, "empty");
    EXPECT_EQ(p.parts[3].data, "");
  };
  check(tokenize("XyZ", kBody, {kBody.size()}), "whole");
  check(tokenize("XyZ", kBody, {1}), "byte by byte");
  check(tokenize("XyZ", kBody, {3, 7}), "3 then 7");
  // Two pieces, split at every position.
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut)
    check(tokenize("XyZ", kBody, {cut == 0 ? kBody.size() : cut, kBody.size()}), "cut at " + std::to_string(cut));
}

// The first delimiter has no line break before it and the last has none after it; both must still
// be recognised.
TEST(MultipartTokenizer, BodyOpeningWithTheDelimiter) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--";
  for (std::size_t n : {1ul, 2ul, 100ul}) {
    auto p = tokenize("b", body, {n});
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.parts.size(), 1u);
    EXPECT_EQ(p.parts[0].data, "v");
    EXPECT_TRUE(p.ended);
  }
  // "--bb" at the start is not the boundary "b": preamble, and no part follows.
  auto p = tokenize("b", "--bb\r\n", {100});
  EXPECT_EQ(p.error, "multipart: unexpected end of body");
}

// A body is complete only with the closing "--b--". Ending after "--b" is still an unexpected end,
// since the bytes that would decide between another part and the close never came.
TEST(MultipartTokenizer, MalformedBodies) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "multipart: unexpected end of body"},
      {"no delimiter at all", "multipart: unexpected end of body"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue without end",
       "multipart: unexpected end of body"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b", "multipart: unexpected end of body"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n", "multipart: unexpected end of body"},
      {"--b\r\nno colon here\r\n\r\nv\r\n--b--", "multipart: malformed part header"},
      {"--b\r\n" + std::string(20000, 'h') + "\r\n\r\n", "multipart: part header too long"},
  };
  for (const auto& c : cases) {
    // With pieces of 5000 the long header line spans several reads, and byte by byte it grows
    // slowly; the error must be the same.
    for (std::size_t n : {1ul, 5000ul}) {
      auto p = tokenize("b", c.body, {n});
      EXPECT_EQ(p.error, c.error) << c.body.substr(0, 60) << " / " << n;
    }
  }
}

// Parameter names and the form-data type ignore case, and quoted values may hold semicolons and
// escaped quotes. A part with another disposition is still reported, but without a name or file
// name.
TEST(MultipartTokenizer, PartHeads) {
  struct Case {
    std::string disposition, name;
    std::optional<std::string> filename;
  } cases[] = {
      {"form-data; name=file; filename=a.csv", "file", "a.csv"},
      {"form-data; name=\"fi\\\"le\"; filename=\"\"", "fi\"le", std::nullopt},  // empty file name: a value
      {"FORM-DATA; NAME=\"x\"", "x", std::nullopt},
      {"attachment; name=\"x\"; filename=\"a\"", "", std::nullopt},  // not a form field
      {"form-data; name=\"a;b\"; filename=\"c;d.csv\"", "a;b", "c;d.csv"},
  };
  for (const auto& c : cases) {
    std::string body = "--b\r\nContent-Disposition: " + c.disposition + "\r\n\r\nv\r\n--b--";
    auto p = tokenize("b", body, {body.size()});
    ASSERT_EQ(p.parts.size(), 1u) << c.disposition;
    EXPECT_EQ(p.parts[0].name, c.name) << c.disposition;
    EXPECT_EQ(p.parts[0].filename, c.filename) << c.disposition;
  }
}

TEST(MultipartBoundary, FromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;boundary=\"a b:c\"").value(), "a b:c");
  // A different or absent content type has its own identity, while the multipart type without a
  // usable boundary is only required to fail.
  EXPECT_TRUE(is(MultipartBoundary("application/json").error(), ErrNotMultipart));
  EXPECT_TRUE(is(MultipartBoundary("").error(), ErrNotMultipart));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").has_value());
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=").has_value());
}

// ---- the reader over a request body ----

struct ReadResult {
  std::vector<std::pair<std::string, std::string>> parts;  // name, data read
  std::optional<Error> error;
};

// Runs one MultipartReader over the body to its end or first error. With readData false it asks
// for the next part without reading the current one, which makes the reader skip the data.
ReadResult readAll(std::string body, std::uint64_t limit, bool readData, std::size_t buffer = 64 << 10) {
  testing::FakeConnection conn;
  conn.body = std::move(body);
  bhttp::request_header<> head;
  head.method(bhttp::verb::post);
  head.target("/");
  ReadResult out;
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        Context ctx(head, conn);
        MultipartReader r(ctx, "b", limit, buffer);
        for (;;) {
          auto p = co_await r.NextPart();
          if (!p) {
            out.error = p.error();
            co_return;
          }
          // A successful result holding no part marks the end of the body.
          if (!*p) co_return;
          out.parts.emplace_back((*p)->name, "");
          while (readData) {
            auto d = co_await r.ReadData();
            if (!d) {
              out.error = d.error();
              co_return;
            }
            // An empty piece marks the end of this part's data, not of the body.
            if (d->empty()) break;
            out.parts.back().second.append(*d);
          }
        }
      },
      asio::detached);
  // Runs until the coroutine has finished, so the locals it captured by reference are still alive
  // while it uses them.
  ioc.run();
  return out;
}

std::string form(const std::string& bigData) {
  return "--b\r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\n" + bigData +
         "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.csv\"\r\n\r\n" + bigData +
         "\r\n--b--\r\n";
}

TEST(MultipartReader, StreamsPartsLargerThanItsBuffer) {
  std::string big;
  // Each row ends in a line that starts like the delimiter "--b" but is data. Over 300,000 bytes
  // read through a 4096-byte buffer, such lookalikes meet the buffer's edge in many positions.
  for (int i = 0; big.size() < 300000; ++i) big += "row " + std::to_string(i) + ",\r\n--a\r\n";
  auto r = readAll(form(big), 1 << 30, true, 4096);
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].second, big);
  EXPECT_EQ(r.parts[1].second, big);
  // Parts left unread are skipped.
  auto s = readAll(form(big), 1 << 30, false, 4096);
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.parts.size(), 2u);
}

TEST(MultipartReader, LimitOnTheWholeBody) {
  std::string body = form(std::string(1000, 'x'));
  // The limit is inclusive and counts the delimiters and part headers as well as the data. One
  // byte less must fail even though the byte beyond it is only the line break after the closing
  // delimiter.
  EXPECT_FALSE(readAll(body, body.size(), true).error);
  auto r = readAll(body, body.size() - 1, true, 1024);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(is(*r.error, ErrBodyTooLarge));
}

}  // namespace
}  // namespace tw::http
