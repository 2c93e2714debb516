// multipart/form-data, streamed: the tokenizer turns body bytes into part heads
// and data pieces without holding a part whole; MultipartReader pulls the body of
// a request through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"

namespace tw::http {

class Context;

inline constexpr ErrorIdentity ErrNotMultipart{"request Content-Type isn't multipart/form-data"};
inline constexpr ErrorIdentity ErrMultipart{"multipart: malformed body"};

struct MultipartPart {
  std::string name;                     // the form name of Content-Disposition
  std::optional<std::string> filename;  // present (and non-empty) for a file part
  std::string contentType;
  bool IsFile() const { return filename.has_value(); }
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
Result<std::string> MultipartBoundary(std::string_view contentType);

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 << 10;  // one part's header block
  std::size_t maxParts = 1000;
};

class MultipartTokenizer {
 public:
  explicit MultipartTokenizer(std::string boundary, MultipartLimits lim = {});

  enum class Event {
    NeedMore,   // feed more bytes (keep the unconsumed rest of the input in front of them)
    PartBegin,  // part() holds the new part's head
    Data,       // data(): the next piece of the current part (a view into the input)
    PartEnd,
    End,        // the closing delimiter was read; what follows is ignored
    Error,
  };

  // Takes bytes from the front of `in`. atEnd: nothing follows `in`.
  Event Next(std::string_view& in, bool atEnd);

  const MultipartPart& part() const { return part_; }
  std::string_view data() const { return data_; }
  const Error& error() const { return err_; }
  // Bytes a caller must be able to hold unconsumed while feeding more.
  std::size_t MaxPending() const { return delim_.size() + kMaxPadding + 4; }

 private:
  static constexpr std::size_t kMaxPadding = 256;
  enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue, Failed };
  Event fail(std::string why);
  // +1: a delimiter line follows at in[pos]; -1: not one; 0: need more bytes.
  int delimiterAt(std::string_view in, std::size_t pos, bool atEnd) const;
  // The same for the bytes right after a boundary: "--", or blanks and CRLF.
  int afterBoundary(std::string_view rest, bool atEnd) const;
  Status parseHeaders(std::string_view block);

  std::string delim_;  // "\r\n--" boundary
  MultipartLimits lim_;
  State st_ = State::Preamble;
  bool atStart_ = true;
  std::string headerBuf_;
  MultipartPart part_;
  std::string_view data_;
  std::size_t parts_ = 0;
  Error err_;
};

// Reads a request body as a form, part by part. Body bytes beyond `limit` fail
// with ErrBodyTooLarge.
class MultipartReader {
 public:
  MultipartReader(Context& ctx, std::string boundary, std::uint64_t limit, std::size_t bufferSize = 64 << 10);

  // The next part's head, skipping what is left of the current one; nullopt after
  // the last part.
  Task<Result<std::optional<MultipartPart>>> NextPart();
  // The next piece of the current part, valid until the next call; empty at its end.
  Task<Result<std::string_view>> ReadData();

  std::uint64_t BytesRead() const { return total_; }

 private:
  // Next event, reading the body as the tokenizer needs.
  Task<Result<MultipartTokenizer::Event>> next();

  Context& ctx_;
  MultipartTokenizer tok_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;  // unconsumed bytes of buf_
  bool eof_ = false;
  bool inPart_ = false;
  bool done_ = false;
};

}  // namespace tw::http
