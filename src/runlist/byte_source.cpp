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
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("create temporary file"));
  ::unlink(path.c_str());  // gone with the descriptor, whatever happens
  return TempFile(fd);
}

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

Task<Status> TempFile::Append(std::string_view data, WorkerPool* pool) {
  // The job lives in this frame; the pool lambda holds only its address.
  struct Job {
    int fd;
    std::string_view data;
    std::uint64_t off;
  } job{fd_, data, size_};
  const Job* jp = &job;
  auto write = [jp]() -> int {
    std::size_t done = 0;
    while (done < jp->data.size()) {
      ssize_t n = ::pwrite(jp->fd, jp->data.data() + done, jp->data.size() - done,
                           static_cast<off_t>(jp->off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  };
  int err = pool ? co_await pool->Run(write) : write();
  if (err != 0) co_return Fail(fmt::format("write temporary file: {}", std::strerror(err)));
  size_ += data.size();
  co_return Status{};
}

FileSource::FileSource(const TempFile& f, WorkerPool* pool, std::size_t piece)
    : fd_(f.fd()), size_(f.size()), pool_(pool), buf_(piece, '\0') {}

Task<Result<std::string_view>> FileSource::Next() {
  if (pos_ >= size_) co_return std::string_view{};
  struct Job {
    int fd;
    char* buf;
    std::size_t n;
    std::uint64_t off;
  } job{fd_, buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), size_ - pos_)), pos_};
  const Job* jp = &job;
  auto read = [jp]() -> long {
    for (;;) {
      ssize_t n = ::pread(jp->fd, jp->buf, jp->n, static_cast<off_t>(jp->off));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -errno : static_cast<long>(n);
    }
  };
  long n = pool_ ? co_await pool_->Run(read) : read();
  if (n < 0) co_return Fail(fmt::format("read temporary file: {}", std::strerror(static_cast<int>(-n))));
  if (n == 0) co_return Fail("read temporary file: unexpected end");
  pos_ += static_cast<std::uint64_t>(n);
  co_return std::string_view(buf_.data(), static_cast<std::size_t>(n));
}

}  // namespace tw::runlist
