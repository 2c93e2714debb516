// POST /v1/runlists/upload: a multipart form with the CSV file and the run-list
// fields. The file part is read as it arrives: straight into the import when the
// fields came first, else into an unlinked temporary file until the form is read.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "http/body.hpp"
#include "http/shape.hpp"
#include "runlist/runlist_check.hpp"
#include "runlist/runlist_service.hpp"

namespace tw {
class WorkerPool;
}

namespace tw::runlist {

struct RunlistHandlerOptions {
  // Bytes of all non-file form values together.
  std::size_t maxFieldBytes = 1 << 20;
  // Temporary files; "" means $TMPDIR or /tmp.
  std::string tempDir;
};

// The upload form as its routes read it: the CSV (streamed from its part, or
// from the temporary file it was spooled to) and the run list's fields.
struct RunlistForm {
  ByteSource* csv = nullptr;
  std::string importFlowID, auctionID, name, date;
};

class RunlistHandler {
 public:
  // pool may be null (temporary-file calls then run inline); without a checker
  // there is no check route.
  RunlistHandler(std::shared_ptr<RunlistImporter> service, WorkerPool* pool, RunlistHandlerOptions opt = {},
                 std::shared_ptr<RunlistChecker> checker = nullptr);

  // POST /v1/runlists/upload: the run list created from the form.
  Task<Result<http::Reply>> Upload(RunlistForm in, const http::Facts&, http::ClientGone gone) const;
  // POST /v1/runlists/check: the upload's form, refusals and parsing; a report, nothing written.
  Task<Result<http::Reply>> Check(RunlistForm in, const http::Facts&, http::ClientGone gone) const;

  // The form's reader: its early refusals, then the file streamed (the fields
  // came first) or spooled, handed to the sink once the fields are known.
  Task<Result<http::Reply>> ReadForm(http::MultipartReader& form, const http::FormSink<RunlistForm>& sink) const;

  std::shared_ptr<RunlistImporter> Service;
  std::shared_ptr<RunlistChecker> Checker;

 private:
  WorkerPool* pool_;
  RunlistHandlerOptions opt_;
};

inline constexpr std::string_view kRunlistFileRequired = "file is required";

// The upload form (its file parts and the fields the reader keeps) and the
// created run list, as the API document describes them.
const http::Shape& RunlistUploadFormShape();
const http::Shape& RunlistShape();

// The form as both routes read it: its parts as documented, the body up to
// TW_MAX_UPLOAD_BYTES, a request that is no multipart form refused as one
// without its file.
inline const http::MultipartInput<RunlistForm, RunlistHandler>& Declared(http::Input<RunlistForm>) {
  static const http::MultipartInput<RunlistForm, RunlistHandler> in{&RunlistUploadFormShape, &Config::MaxUploadBytes,
                                                                     kRunlistFileRequired, &RunlistHandler::ReadForm};
  return in;
}


}  // namespace tw::runlist
