// The upload form: the answers in their order, streamed and Spooled files, the
// two file names, and the size limit.
#include "runlist/runlist_handler.hpp"

#include <gtest/gtest.h>

#include "http/context.hpp"
#include "support/fake_connection.hpp"

namespace tw::runlist {
namespace {

// Stands in for the import: it notes its arguments and reads the source to the end as an import
// would, so that errors in the request body surface through it.
struct FakeService : RunlistImporter {
  int calls = 0;
  std::string csv, flowID, auctionID, name, date;
  bool streamed = false;
  std::optional<Error> fail;
  Task<Result<models::Runlist>> CreateRunlistFromCSV(ByteSource& src, std::string f, std::string a, std::string n,
                                                     std::string d) override {
    ++calls;
    // A PartSource reads the file straight from the request; another source type means the handler
    // had stored the file first.
    streamed = dynamic_cast<PartSource*>(&src) != nullptr;
    flowID = f, auctionID = a, name = n, date = d;
    for (;;) {
      auto piece = co_await src.Next();
      // An error from the body is wrapped in the prefix that the import uses, which the size limit
      // test expects in the answer.
      if (!piece) co_return Fail(piece.error().Wrap("failed to read csv record"));
      // An empty piece marks the end of the file.
      if (piece->empty()) break;
      csv.append(*piece);
    }
    // The planned failure comes after the file has been read in full, so it can't be mistaken for
    // a read error.
    if (fail) co_return Fail(*fail);
    // The date stands before the name here, the other way round from the parameters.
    co_return models::Runlist{"r-1", a, d, n, "pending"};
  }
};

struct Part {
  std::string name;
  // Empty for a plain form value. An upload counts as a file only with a filename, even if the
  // part is called \"file\".
  std::optional<std::string> filename;
  std::string data;
};

// Writes the parts in the order given, since that order decides between streaming and spooling.
// Values go in unescaped, so they must not contain the boundary.
std::string body(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--BOUND\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n\r\n" + p.data + "\r\n";
  }
  return b + "--BOUND--\r\n";
}

class UnknownLength : public http::testing::FakeConnection {
 public:
  bool knownLength = true;
  std::optional<std::uint64_t> BodyLength() const override {
    // No length imitates a chunked request: the size limit can then only be noticed while reading.
    return knownLength ? FakeConnection::BodyLength() : std::nullopt;
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

// Runs one request through the real route. The defaults give a well-formed multipart request of
// known length under a limit of 64 MiB, so a test names only what it changes.
Answer upload(FakeService& svc, std::string b, RunlistHandlerOptions opt = {},
              std::string contentType = "multipart/form-data; boundary=BOUND", bool knownLength = true,
              std::int64_t maxUploadBytes = 64ll << 20) {
  UnknownLength conn;
  conn.body = std::move(b);
  conn.knownLength = knownLength;
  http::bhttp::request_header<> head;
  head.method(http::bhttp::verb::post);
  head.target("/v1/runlists/upload");
  head.set(http::bhttp::field::content_type, contentType);
  // Both the service and the handler outlive the request, and the no-op deleter leaves the service
  // with the test, which reads its recorded fields afterwards.
  auto h = std::make_shared<const RunlistHandler>(std::shared_ptr<RunlistImporter>(&svc, [](RunlistImporter*) {}),
                                                  nullptr, opt);
  Config cfg;
  cfg.MaxUploadBytes = maxUploadBytes;
  http::Handler route = http::Operate<&RunlistHandler::Upload>(h, cfg);
  asio::io_context ioc;
  // Finished by ioc.run() below, before the referenced locals go out of scope.
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        http::Context ctx(head, conn);
        co_await route(ctx);
      },
      asio::detached);
  ioc.run();
  return {conn.status, conn.out};
}

const std::string kCsv = "VIN,Make\r\n1HG,Honda\r\n";
const Part kFile{"file", "run.csv", kCsv};
const Part kFlow{"import_flow_id", {}, "flow-1"};
const Part kAuction{"auction_id", {}, "A-7"};
const Part kName{"name", {}, "Spring sale"};
const Part kDate{"date", {}, "2024-05-01"};

// Nothing is escaped, so the text must be free of quotes and backslashes.
std::string err(const char* text) { return std::string("{\"error\":\"") + text + "\"}"; }

TEST(RunlistHandler, RefusalsInTheirOrder) {
  // The first thing missing decides the answer, in the order file, auction, date, whatever the
  // order of the parts. For a repeated field the first value counts, even an empty one: a later
  // A-7 doesn't repair it.
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string want;
  } cases[] = {
      {"no file", {kFlow, kAuction, kDate}, err("file is required")},
      {"file as a plain value", {{"file", {}, kCsv}, kAuction, kDate}, err("file is required")},
      {"no file and no auction", {kFlow, kDate}, err("file is required")},
      {"other file names only", {{"upload", "a.csv", kCsv}, kAuction, kDate}, err("file is required")},
      {"auction missing", {kFile, kDate}, err("auction_id is required")},
      {"auction empty, fields first", {kFlow, {"auction_id", {}, ""}, kName, kDate, kFile}, err("auction_id is required")},
      {"auction and date missing", {kFile}, err("auction_id is required")},
      {"later auction value does not count", {{"auction_id", {}, ""}, kFile, kAuction, kDate}, err("auction_id is required")},
      {"date blank", {kFile, kAuction, {"date", {}, " \t"}}, err("date or auction_date is required")},
      {"both dates blank, fields first",
       {kFlow, kAuction, kName, {"date", {}, ""}, {"auction_date", {}, "  "}, kFile},
       err("date or auction_date is required")},
  };
  for (const auto& c : cases) {
    FakeService svc;
    auto a = upload(svc, body(c.parts));
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    // The import must not have started, since it would already have created a run list.
    EXPECT_EQ(svc.calls, 0) << c.name;
  }
  FakeService svc;
  // A body that isn't declared as multipart gets the same answer as a form without a file.
  EXPECT_EQ(upload(svc, body({kFile, kAuction, kDate}), {}, "application/json").body, err("file is required"));
  // A form that breaks off after the file part.
  std::string cut = body({kFile, kAuction, kDate});
  // The last 30 bytes are the closing boundary (11), the date with its line end (12), the blank
  // line (4) and three characters of the part's header. The file part is whole, but the form as
  // such can't be read.
  cut.resize(cut.size() - 30);
  EXPECT_EQ(upload(svc, cut).body, err("file is required"));
  EXPECT_EQ(svc.calls, 0);
}

TEST(RunlistHandler, StreamedWhenTheFieldsComeFirstElseSpooled) {
  // Streaming needs flow, auction, name and date to be settled when the file part begins, because
  // the import takes them as arguments. If one is absent it may still follow, so the file is set
  // aside until the form ends.
  struct Case {
    std::string name;
    std::vector<Part> parts;
    bool streamed;
    std::string date;
  } cases[] = {
      {"fields first", {kFlow, kAuction, kName, kDate, kFile}, true, "2024-05-01"},
      {"file first", {kFile, kFlow, kAuction, kName, kDate}, false, "2024-05-01"},
      {"name missing: could still come", {kFlow, kAuction, kDate, kFile}, false, "2024-05-01"},
      {"blank date then auction_date",
       {kFlow, kAuction, kName, {"date", {}, "   "}, {"auction_date", {}, "2024-06-02"}, kFile}, true, "2024-06-02"},
      {"date kept untrimmed", {kFlow, kAuction, kName, {"date", {}, " 2024-05-01 "}, kFile}, true, " 2024-05-01 "},
      {"first date value wins", {kFlow, kAuction, kName, kDate, {"date", {}, "2030-01-01"}, kFile}, true, "2024-05-01"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    auto a = upload(svc, body(c.parts));
    EXPECT_EQ(a.status, 200) << c.name;
    ASSERT_EQ(svc.calls, 1) << c.name;
    EXPECT_EQ(svc.streamed, c.streamed) << c.name;
    // Both ways must deliver the same bytes.
    EXPECT_EQ(svc.csv, kCsv) << c.name;
    EXPECT_EQ(svc.auctionID, "A-7") << c.name;
    // Blanks only decide whether a date counts as given; the value itself is passed on as it came.
    // So \"   \" falls through to auction_date, while \" 2024-05-01 \" keeps its blanks.
    EXPECT_EQ(svc.date, c.date) << c.name;
  }
  FakeService svc;
  auto a = upload(svc, body({kFlow, kAuction, kName, kDate, kFile}));
  EXPECT_EQ(a.body,
            R"({"runlist_id":"r-1","auction_id":"A-7","auction_date":"2024-05-01","name":"Spring sale","status":"pending"})");
  EXPECT_EQ(svc.flowID, "flow-1");
  EXPECT_EQ(svc.name, "Spring sale");
  // No flow id and no name: passed on empty.
  FakeService svc2;
  EXPECT_EQ(upload(svc2, body({kFile, kAuction, kDate})).status, 200);
  EXPECT_EQ(svc2.flowID, "");
  EXPECT_EQ(svc2.name, "");
}

TEST(RunlistHandler, FileNames) {
  // Its content differs from kCsv, so the text that reaches the service shows which part was
  // chosen.
  const Part csvFile{"csv_file", "other.csv", "OTHER\n"};
  // csv_file is only a fallback: a part named file wins wherever it stands. So even with the other
  // fields complete, a csv_file part can't be handed to the import at once, as a file part may
  // follow. Of two parts named file, the first counts.
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string csv;
  } cases[] = {
      {"csv_file alone", {csvFile, kAuction, kDate}, "OTHER\n"},
      {"file wins after csv_file", {csvFile, kFile, kAuction, kDate}, kCsv},
      {"file wins before csv_file", {kFile, csvFile, kAuction, kDate}, kCsv},
      {"file wins, streamed", {kFlow, kAuction, kName, kDate, csvFile, kFile}, kCsv},
      {"first file part of the name", {kFile, {"file", "second.csv", "SECOND\n"}, kAuction, kDate}, kCsv},
  };
  for (const auto& c : cases) {
    FakeService svc;
    auto a = upload(svc, body(c.parts));
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(svc.csv, c.csv) << c.name;
  }
}

TEST(RunlistHandler, FailuresAndLimits) {
  {
    FakeService svc;
    svc.fail = Error("failed to get import flow: import flow not found");
    auto a = upload(svc, body({kFlow, kAuction, kName, kDate, kFile}));
    // A failure of the import is a 500 with its text unchanged, unlike the form refusals with 400.
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, err("failed to get import flow: import flow not found"));
  }
  {
    FakeService svc;
    RunlistHandlerOptions opt;
    // The file comes first in this form, so it has to be spooled, and the spool file can't be
    // created in a missing directory.
    opt.tempDir = "/nonexistent-dir-for-the-test";
    auto a = upload(svc, body({kFile, kAuction, kDate}), opt);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, err("failed to open file"));
  }
  // 300000 bytes of file against a limit of 200000. The fields come first, so this form would be
  // streamed.
  std::string big = body({kFlow, kAuction, kName, kDate, {"file", "big.csv", std::string(300000, 'x')}});
  const std::int64_t small = 200000;  // past the reader's first few reads
  const std::string multipart = "multipart/form-data; boundary=BOUND";
  {
    FakeService svc;  // announced length: refused before reading
    auto a = upload(svc, big, {}, multipart, true, small);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, err("http: request body too large"));
    EXPECT_EQ(svc.calls, 0);
  }
  {
    FakeService svc;  // chunked: found while streaming into the import
    auto a = upload(svc, big, {}, multipart, false, small);
    // The status comes from the cause of the error, not from where it surfaced: although the
    // import reports it, with its own prefix, it is a 413 and not a 500.
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, err("failed to read csv record: http: request body too large"));
  }
  {
    FakeService svc;  // chunked, Spooled
    // With the file first, the limit is met while spooling. The text therefore lacks the import's
    // prefix, and the service is not called.
    std::string b = body({{"file", "big.csv", std::string(300000, 'x')}, kAuction, kDate});
    auto a = upload(svc, b, {}, multipart, false, small);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, err("http: request body too large"));
    EXPECT_EQ(svc.calls, 0);
  }
  {
    FakeService svc;
    RunlistHandlerOptions opt;
    // The value of notes is 11 bytes, one over the limit. Even a field the upload has no use for
    // makes the form unreadable, and the answer is the one for a missing file.
    opt.maxFieldBytes = 10;
    auto a = upload(svc, body({{"notes", {}, std::string(11, 'n')}, kFile, kAuction, kDate}), opt);
    EXPECT_EQ(a.body, err("file is required"));
  }
}

}  // namespace
}  // namespace tw::runlist
