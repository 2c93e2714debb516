/*
 * Supplies CSV bytes piece by piece from a form part, a string or a temporary file, with an empty
 * piece as the end mark. TempFile is filled by Append and then read through a FileSource, which
 * borrows its descriptor. Both use explicit file offsets and can run their blocking calls on a
 * worker pool.
 */
#include "runlist/byte_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "http/multipart.hpp"

namespace tw::runlist {
namespace {

std::string errnoText(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

Task<Result<std::string_view>> PartSource::Next() { co_return co_await r_.ReadData(); }

Task<Result<std::string_view>> StringSource::Next() {
  // With "abcde" and a piece of 2 the calls give "ab", "cd", "e" and then an empty view. A piece
  // of 0 would look like the end at once.
  std::size_t n = std::min(piece_, text_.size() - pos_);
  std::string_view v(text_.data() + pos_, n);
  pos_ += n;
  co_return v;
}

Result<TempFile> TempFile::Create(std::string dir) {
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  std::string path = dir + "/tw-upload-XXXXXX";
  // mkostemp replaces the X characters inside path itself, so path holds the real name for the
  // unlink that follows.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("create temporary file"));
  ::unlink(path.c_str());  // gone with the descriptor, whatever happens
  return TempFile(fd);
}

// Closes the file held so far, then leaves o with -1 so that only one object closes the
// descriptor.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

// size_ grows only after everything is written, so a failed append leaves it unchanged and the
// next one starts at the same offset. data must stay valid until the task ends.
Task<Status> TempFile::Append(std::string_view data, WorkerPool* pool) {
  const int fd = fd_;
  const std::uint64_t off = size_;
  int err = co_await RunOnPool(pool, [&]() -> int {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      // The error is returned as a value because errno belongs to the thread that made the call. A
      // write of 0 bytes becomes EIO, which keeps the loop from spinning.
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  });
  if (err != 0) co_return Fail(fmt::format("write temporary file: {}", std::strerror(err)));
  size_ += data.size();
  co_return Status{};
}

// Takes descriptor and size as they are now: later appends are not read, and f must outlive this
// source.
FileSource::FileSource(const TempFile& f, WorkerPool* pool, std::size_t piece)
    : fd_(f.fd()), size_(f.size()), pool_(pool), buf_(piece, '\0') {}

Task<Result<std::string_view>> FileSource::Next() {
  if (pos_ >= size_) co_return std::string_view{};
  const int fd = fd_;
  char* buf = buf_.data();
  // A file of 100000 bytes with the default piece is requested as 65536 and then 34464 bytes.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), size_ - pos_));
  const std::uint64_t off = pos_;
  long n = co_await RunOnPool(pool_, [&]() -> long {
    for (;;) {
      ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(off));
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? -errno : static_cast<long>(got);
    }
  });
  if (n < 0) co_return Fail(fmt::format("read temporary file: {}", std::strerror(static_cast<int>(-n))));
  // Zero bytes before the recorded size means the file is shorter than expected; an empty piece
  // here would pass for a normal end.
  if (n == 0) co_return Fail("read temporary file: unexpected end");
  pos_ += static_cast<std::uint64_t>(n);
  co_return std::string_view(buf_.data(), static_cast<std::size_t>(n));
}

}  // namespace tw::runlist
