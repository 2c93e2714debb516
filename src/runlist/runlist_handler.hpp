// POST /v1/runlists/upload: a multipart form with the CSV file and the run-list
// fields. The file part is read as it arrives: straight into the import when the
// fields came first, else into an unlinked temporary file until the form is read.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "http/shape.hpp"
#include "runlist/runlist_check.hpp"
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

// Where the upload form's CSV goes once its fields are known.
class FormTarget {
 public:
  virtual ~FormTarget() = default;
  virtual Task<Result<http::Reply>> Take(ByteSource& csv, std::string importFlowID, std::string auctionID,
                                         std::string name, std::string date) const = 0;
};

class RunlistHandler {
 public:
  // pool may be null (temporary-file calls then run inline); without a checker
  // there is no check route.
  RunlistHandler(std::shared_ptr<RunlistImporter> service, WorkerPool* pool, RunlistHandlerOptions opt = {},
                 std::shared_ptr<RunlistChecker> checker = nullptr);

  // POST /v1/runlists/upload
  Task<void> Upload(http::Context& ctx) const;
  // POST /v1/runlists/check: the upload's form, refusals and parsing; a report, nothing written.
  Task<void> Check(http::Context& ctx) const;

  std::shared_ptr<RunlistImporter> Service;
  std::shared_ptr<RunlistChecker> Checker;

 private:
  Task<Result<http::Reply>> upload(http::MultipartReader& form, const http::Facts&,
                                   std::shared_ptr<net::CancelSignal>) const;
  Task<Result<http::Reply>> check(http::MultipartReader& form, const http::Facts&,
                                  std::shared_ptr<net::CancelSignal>) const;
  Task<Result<http::Reply>> readForm(http::MultipartReader& form, const FormTarget& target) const;

  WorkerPool* pool_;
  RunlistHandlerOptions opt_;
};

// The upload form and the created run list, as the API document describes them.
const http::Shape& RunlistUploadFormShape();
const http::Shape& RunlistShape();

}  // namespace tw::runlist
