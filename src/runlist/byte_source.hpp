// Byte streams the import reads a CSV from: an uploaded form part as it arrives,
// a Spooled temporary file, or memory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"

namespace tw {
class WorkerPool;
}
namespace tw::http {
class MultipartReader;
}

namespace tw::runlist {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece, valid until the next call; empty at the end of the stream.
  virtual Task<Result<std::string_view>> Next() = 0;
};

// The current part of a multipart body.
class PartSource final : public ByteSource {
 public:
  explicit PartSource(http::MultipartReader& r) : r_(r) {}
  Task<Result<std::string_view>> Next() override;

 private:
  http::MultipartReader& r_;
};

// Text in memory, handed out in pieces of at most `piece` bytes.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string text, std::size_t piece = 64 << 10) : text_(std::move(text)), piece_(piece) {}
  Task<Result<std::string_view>> Next() override;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// An unlinked temporary file: written while a form is read, then read back.
// Blocking file calls run on the pool when one is given.
class TempFile {
 public:
  // dir: "" means $TMPDIR or /tmp.
  static Result<TempFile> Create(std::string dir = {});
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  Task<Status> Append(std::string_view data, WorkerPool* pool);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  explicit TempFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class FileSource final : public ByteSource {
 public:
  FileSource(const TempFile& f, WorkerPool* pool, std::size_t piece = 64 << 10);
  Task<Result<std::string_view>> Next() override;

 private:
  int fd_;
  std::uint64_t size_;
  WorkerPool* pool_;
  std::string buf_;
  std::uint64_t pos_ = 0;
};

}  // namespace tw::runlist
