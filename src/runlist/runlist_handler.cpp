/*
 * Reads the multipart form of a run-list upload and answers the import and check requests.
 * ReadForm walks the parts in order, collects the declared fields and hands the CSV to the sink,
 * whose reply it returns. If the fields ahead of the first "file" part already settle the form,
 * the CSV is streamed straight from the request; otherwise it is copied to a temporary file and
 * passed on once the form has been read. Upload and Check each take a finished form, call their
 * service and turn the result into a reply.
 */
#include "runlist/runlist_handler.hpp"

#include <map>
#include <optional>

#include "core/text.hpp"

namespace tw::runlist {
namespace {

constexpr std::string_view kOpenFailed = "failed to open file";
constexpr std::string_view kAuctionRequired = "auction_id is required";
constexpr std::string_view kDateRequired = "date or auction_date is required";

// The declared fields; any other value is read past.
bool kept(std::string_view name) { return http::InputOf<RunlistForm>().Declares(name); }

// Form values by name, first value wins.
struct FormFields {
  // std::less<> lets find look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  const std::string* find(std::string_view k) const {
    auto it = values.find(k);
    return it == values.end() ? nullptr : &it->second;
  }
  // A missing field and an empty one look the same here; decide uses find, where the difference
  // matters.
  std::string get(std::string_view k) const {
    auto* v = find(k);
    return v ? *v : std::string();
  }
  // The non-blank date, nullopt when neither is, untrimmed.
  std::optional<std::string> date() const {
    if (auto* d = find("date"); d && !text::IsAsciiBlank(*d)) return *d;
    if (auto* d = find("auction_date"); d && !text::IsAsciiBlank(*d)) return *d;
    return std::nullopt;
  }
};

// Undecided means that a part after the file could still change the answer, so the file has to be
// spooled.
enum class Verdict { Undecided, Stream, AuctionMissing, DateMissing };

// Whether the answer is already fixed when the first "file" part arrives, given
// that later values of a name never count.
Verdict decide(const FormFields& f) {
  const std::string* a = f.find("auction_id");
  if (!a) return Verdict::Undecided;
  if (a->empty()) return Verdict::AuctionMissing;
  const std::string* d = f.find("date");
  // An auction_date already present does not settle it, because a non-blank date arriving later
  // would win.
  if (!d) return Verdict::Undecided;
  if (text::IsAsciiBlank(*d)) {
    const std::string* ad = f.find("auction_date");
    if (!ad) return Verdict::Undecided;
    if (text::IsAsciiBlank(*ad)) return Verdict::DateMissing;
  }
  // Fields after a streamed file are not read, so both must have arrived by now; an empty value is
  // enough.
  if (!f.find("import_flow_id") || !f.find("name")) return Verdict::Undecided;
  return Verdict::Stream;
}

Error refusal(std::string_view text) { return Error(std::string(text)).Mark(http::ErrBadRequest); }

// A file part copied aside. A failure is noted instead of returned, so that a failed csv_file does
// no harm when a "file" part follows.
struct Spooled {
  std::optional<TempFile> file;
  bool failed = false;
};

}  // namespace

RunlistHandler::RunlistHandler(std::shared_ptr<RunlistImporter> service, WorkerPool* pool, RunlistHandlerOptions opt,
                               std::shared_ptr<RunlistChecker> checker)
    : Service(std::move(service)), Checker(std::move(checker)), pool_(pool), opt_(std::move(opt)) {}

Task<Result<http::Reply>> RunlistHandler::Upload(RunlistForm in, const http::Facts&, http::ClientGone gone) const {
  auto created = co_await Service->CreateRunlistFromCSVFor(std::move(gone), *in.csv, std::move(in.importFlowID),
                                                           std::move(in.auctionID), std::move(in.name),
                                                           std::move(in.date));
  // A body past the limit while the import streams it is a 413; any other failure a 500.
  if (!created) co_return Fail(created.error());
  co_return http::JsonReply(200, models::ToJson(*created));
}

// Uses just the file and the flow id of the form; ReadForm still insists on an auction and a date.
Task<Result<http::Reply>> RunlistHandler::Check(RunlistForm in, const http::Facts&, http::ClientGone gone) const {
  auto report = co_await Checker->CheckRunlistCSV(*in.csv, std::move(in.importFlowID), std::move(gone));
  if (!report) co_return Fail(report.error());
  co_return http::Reply{200, WriteCheckReport(*report), std::string(http::kJsonType)};
}

Task<Result<http::Reply>> RunlistHandler::ReadForm(http::MultipartReader& form,
                                                   const http::FormSink<RunlistForm>& sink) const {
  FormFields fields;
  std::size_t fieldBytes = 0;
  bool haveFile = false, haveCsvFile = false;
  Spooled fileSpool, csvSpool;
  bool early = false;  // a 400 fixed before the form ends
  std::string earlyText;
  std::optional<Error> formError;

  // Copies the current part into a temporary file.
  auto spool = [this, &form](Spooled& sp) -> Task<Status> {
    auto f = TempFile::Create(opt_.tempDir);
    if (!f) sp.failed = true;
    else sp.file.emplace(std::move(*f));
    for (;;) {
      auto piece = co_await form.ReadData();
      if (!piece) co_return Fail(piece.error());
      if (piece->empty()) co_return Status{};
      // Reads on after a failed copy, so an error in the form itself still comes out and takes
      // precedence.
      if (sp.failed) continue;
      if (auto st = co_await sp.file->Append(*piece, pool_); !st) sp.failed = true;
    }
  };

  // The target's answer, the file streamed or from the temporary file.
  std::optional<Result<http::Reply>> imported;

  for (;;) {
    auto part = co_await form.NextPart();
    if (!part) {
      formError = part.error();
      break;
    }
    if (!*part) break;
    const http::MultipartPart& p = **part;
    if (!p.IsFile()) {
      std::string value;
      for (;;) {
        auto piece = co_await form.ReadData();
        if (!piece) {
          formError = piece.error();
          break;
        }
        if (piece->empty()) break;
        // Undeclared and repeated fields count too, although their values are not kept. A total
        // equal to the limit passes.
        fieldBytes += piece->size();
        if (fieldBytes > opt_.maxFieldBytes) {
          formError = Error("multipart: message too large");
          break;
        }
        if (kept(p.name)) value.append(*piece);
      }
      // The breaks above leave just the inner loop.
      if (formError) break;
      // emplace does nothing when the name is already there, which keeps the first value.
      if (kept(p.name)) fields.values.emplace(p.name, std::move(value));
      continue;
    }
    if (p.name == "file" && !haveFile) {
      haveFile = true;
      Verdict v = decide(fields);
      if (v == Verdict::AuctionMissing) {
        early = true;
        earlyText = kAuctionRequired;
        break;
      }
      if (v == Verdict::DateMissing) {
        early = true;
        earlyText = kDateRequired;
        break;
      }
      if (v == Verdict::Stream) {
        // src reads this part from form while Take runs, so both must live until it is done. The
        // Stream verdict implies a non-blank date, so the optional can be dereferenced. Parts
        // after the file are left unread, as no field in them could count.
        PartSource src(form);
        RunlistForm in{&src, fields.get("import_flow_id"), fields.get("auction_id"), fields.get("name"),
                       *fields.date()};
        imported = co_await sink.Take(std::move(in));
        break;
      }
      csvSpool = Spooled{};  // "file" wins over "csv_file"
      if (auto st = co_await spool(fileSpool); !st) {
        formError = st.error();
        break;
      }
    } else if (p.name == "csv_file" && !haveFile && !haveCsvFile) {
      haveCsvFile = true;
      if (auto st = co_await spool(csvSpool); !st) {
        formError = st.error();
        break;
      }
    }
    // any other part is skipped by the next NextPart
  }

  // At most one of early, imported and formError is set, since each of them ends the loop at once.
  if (early) co_return Fail(Error(std::move(earlyText)).Mark(http::ErrBadRequest));
  if (!imported) {
    if (formError) {
      // Passed on unchanged so that it can still be told apart as a 413. Other form errors get the
      // file-required answer, even when a file had arrived.
      if (is(*formError, http::ErrBodyTooLarge)) co_return Fail(std::move(*formError));
      co_return Fail(refusal(kRunlistFileRequired));
    }
    // A "file" part is chosen even if its copy failed; there is no falling back to csv_file.
    Spooled* chosen = haveFile ? &fileSpool : haveCsvFile ? &csvSpool : nullptr;
    if (!chosen) co_return Fail(refusal(kRunlistFileRequired));
    if (chosen->failed || !chosen->file) co_return Fail(refusal(kOpenFailed));
    // With the whole form read, a missing field is final. The order decides which message wins: a
    // form with neither auction nor date is told about the auction.
    if (fields.get("auction_id").empty()) co_return Fail(refusal(kAuctionRequired));
    auto date = fields.date();
    if (!date) co_return Fail(refusal(kDateRequired));
    // src reads the temporary file held in this coroutine's frame, which stays until Take is done.
    FileSource src(*chosen->file, pool_);
    RunlistForm in{&src, fields.get("import_flow_id"), fields.get("auction_id"), fields.get("name"),
                   std::move(*date)};
    imported = co_await sink.Take(std::move(in));
  }

  // Set on each path that gets here; the others have returned.
  co_return std::move(*imported);
}

}  // namespace tw::runlist

namespace tw::runlist {

const http::Shape& RunlistUploadFormShape() {
  using T = http::ShapeType;
  // A flag per field cannot say "one of two", so file is marked required and both dates optional,
  // and the descriptions carry the rule.
  static const http::Shape shape{
      "RunlistUploadForm",
      "The CSV file and the run list's fields. The file may come as \"file\" or \"csv_file\", the date as \"date\" "
      "or \"auction_date\".",
      {{"file", T::File, "the run-list CSV (or send it as csv_file)", true},
       {"csv_file", T::File, "the CSV under its other accepted name", false},
       {"import_flow_id", T::String, "the stored import flow that maps CSV columns to car attributes", true},
       {"auction_id", T::String, "the auction the run list belongs to", true},
       {"name", T::String, "run-list name; default \"Runlist <local date and time>\"", false},
       {"date", T::String, "auction date (or send auction_date); one of the two is required", false},
       {"auction_date", T::String, "auction date, used when date is blank", false}}};
  return shape;
}

const http::Shape& RunlistShape() {
  using T = http::ShapeType;
  // Built once, on the first call; the returned reference stays valid after that.
  static const http::Shape shape{"Runlist",
                                 "The created run list as the database returned it (its other columns may appear).",
                                 {{"runlist_id", T::String},
                                  {"auction_id", T::String},
                                  {"auction_date", T::String},
                                  {"name", T::String},
                                  {"status", T::String, "always \"pending\""}},
                                 true};
  return shape;
}

}  // namespace tw::runlist
