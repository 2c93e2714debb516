// POST /v1/runlists/upload: a multipart form with the CSV file and the run-list
// fields. The file part is read as it arrives: straight into the import when the
// fields came first, else into an unlinked temporary file until the form is read.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "http/shape.hpp"
#include "runlist/runlist_service.hpp"

namespace tw {
class WorkerPool;
}
namespace tw::net {
class CancelSignal;
}
namespace tw::http {
class Context;
class Facts;
class MultipartReader;
struct Reply;
}

namespace tw::runlist {

struct RunlistHandlerOptions {
  // Whole request body; beyond it the answer is 413.
  std::uint64_t maxUploadBytes = 64ull << 20;
  // Bytes of all non-file form values together.
  std::size_t maxFieldBytes = 1 << 20;
  // Temporary files; "" means $TMPDIR or /tmp.
  std::string tempDir;
};

class RunlistHandler {
 public:
  // pool may be null (temporary-file calls then run inline).
  RunlistHandler(std::shared_ptr<RunlistImporter> service, WorkerPool* pool, RunlistHandlerOptions opt = {});

  Task<void> Upload(http::Context& ctx) const;

  std::shared_ptr<RunlistImporter> Service;

 private:
  Task<Result<http::Reply>> upload(http::MultipartReader& form, const http::Facts&,
                                   std::shared_ptr<net::CancelSignal>) const;

  WorkerPool* pool_;
  RunlistHandlerOptions opt_;
};

// The upload form and the created run list, as the API document describes them.
const http::Shape& RunlistUploadFormShape();
const http::Shape& RunlistShape();

}  // namespace tw::runlist
