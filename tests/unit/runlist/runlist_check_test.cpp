// The run-list check: one row per finding code, totals, the cut at the entry
// limit, nothing written, and the upload's refusals on the check route.
#include "runlist/runlist_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/context.hpp"
#include "support/fake_connection.hpp"
#include "runlist/runlist_handler.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_handler.hpp"

namespace tw::runlist {
namespace {

// The VIN with a correct check digit.
std::string fixed(std::string vin) {
  // Index 8 is the ninth character, the place of the check digit, so the argument must be at least
  // nine characters long. The digit typed in the literal doesn't matter: that place has weight 0
  // in the standard sum.
  vin[8] = vin::calculateCheckDigit(vin, true);
  return vin;
}

// The three VINs differ only in their last character, so they share the WMI and the year character
// and decode alike, yet none is a duplicate of another. The weighted sums 311, 313 and 315 leave
// 3, 5 and 7 modulo 11, which become their check digits.
const std::string kHonda = fixed("1HGCM82603A004352");
const std::string kHonda2 = fixed("1HGCM82603A004353");
const std::string kHonda3 = fixed("1HGCM82603A004354");

// Decodes the VINs it knows as a 2003 Honda Accord; an unknown WMI as the
// service words it; anything else fails without a finding.
struct FakeDecoder : vin::VinDecoder {
  std::atomic<int> calls{0};
  Result<vin::VinDecodeResponse> DecodeVin(std::string_view v, std::optional<int64_t> year) override {
    ++calls;
    EXPECT_FALSE(year);  // the check reads the year from the VIN
    if (v.substr(0, 3) == "ZZZ") return Fail(Error("WMI code ZZZ not found in database").Wrap("failed to lookup WMI ZZZ"));
    if (v.substr(0, 3) != "1HG") return Fail("unable to determine model year");
    // Values belong to the keys by position, so the list in the next statement must keep this
    // order.
    auto keys = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"Make", "Model", "ModelYear"});
    vin::VinDecodeResponse r;
    r.Results.emplace_back(keys, std::vector<std::string>{"HONDA", "Accord", "2003"});
    return r;
  }
};

// Records every call; only the flow read may happen.
struct ReadOnlyRepo : RunlistRepo {
  // The write methods count and then answer success, so a stray write would not make the check
  // fail by itself; the tests have to look at the counter.
  int flows = 0, writes = 0;
  // Attribute to header name and column index. Tests replace the map between checks, and
  // GetImportFlow hands out whatever it holds at that moment.
  models::ImportFlowConfig flow = {{"vin", {"VIN", 0}}, {"year", {"Year", 0}}, {"make", {"Make", 0}}};
  Task<Result<models::ImportFlow>> GetImportFlow(std::string id) override {
    ++flows;
    if (id != "flow-1") co_return Fail("import flow not found");
    co_return models::ImportFlow{id, "Flow", flow};
  }
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist r) override {
    ++writes;
    co_return r;
  }
  Task<Status> CreateCars(std::vector<models::Car>) override {
    ++writes;
    co_return Status{};
  }
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar>) override {
    ++writes;
    co_return Status{};
  }
  Task<Status> DeleteCars(std::vector<std::string>, std::chrono::milliseconds) override {
    ++writes;
    co_return Status{};
  }
};

// Drives one coroutine to its end on a private io_context. io.run() returns when no work is left,
// so by then the handler has stored the result, and locals the task refers to only need to live as
// long as this call.
template <class T>
T run(Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T r) {
    // Thrown inside the handler, the exception leaves through io.run() and reaches the test,
    // before the empty optional could be dereferenced.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// The source lives on this stack frame; that is enough because run() blocks until the service has
// finished reading it.
Result<CheckReport> check(RunlistCheckService& svc, std::string csv, std::string flow = "flow-1") {
  StringSource src(std::move(csv), 7);  // small pieces: records cross them
  return run(svc.CheckRunlistCSV(src, std::move(flow), nullptr));
}

std::vector<std::string> codes(const CheckEntry& e) {
  std::vector<std::string> out;
  for (const auto& f : e.findings) out.emplace_back(FindingCodeName(f.code));
  return out;
}

TEST(RunlistCheck, OneRowPerFindingCode) {
  std::string wrongDigit = kHonda2;
  // Picks a digit that is surely not the computed one: '1', or '2' should the correct digit be '1'
  // itself.
  wrongDigit[8] = wrongDigit[8] == '1' ? '2' : '1';
  // The order of the rows matters. The duplicate has to follow the first row, whose VIN it
  // repeats, and the single clean row makes entries[n] belong to rows[n + 1], which the index
  // checks further down rely on.
  struct Row {
    std::string cells;
    std::vector<std::string> want;  // empty: no entry
  } rows[] = {
      {kHonda + ",2003,Honda", {}},
      {",2003,Honda", {"vin_missing"}},
      {"1HGCM8260,2003,Honda", {"vin_length"}},
      {"1HGCM82O03A00435Q,,", {"vin_characters"}},  // O and Q: nothing more is read from it
      {wrongDigit + ",,", {"check_digit"}},
      {fixed("ZZZCM82603A004352") + ",,", {"wmi_unknown"}},
      {kHonda2 + ",2005, honda ", {"year_mismatch"}},
      {kHonda3 + ",2003,Toyota", {"make_mismatch"}},
      {" " + text::ToLowerAscii(kHonda) + " ,2003,HONDA", {"duplicate_vin"}},
  };
  std::string csv = "VIN,Year,Make\n";
  // Records end in CRLF while the header ends in a bare LF, so both line ends are read in one
  // file.
  for (const auto& r : rows) csv += r.cells + "\r\n";

  auto repo = std::make_shared<ReadOnlyRepo>();
  auto dec = std::make_shared<FakeDecoder>();
  RunlistCheckService svc(repo, dec, nullptr);
  auto rep = check(svc, csv);
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->rows, 9);
  EXPECT_EQ(rep->rowsWithFindings, 8);
  EXPECT_FALSE(rep->truncated);
  // Exactly one per code also proves that no row raises a second finding: the lower-case, padded
  // duplicate, for instance, adds nothing to vin_characters or vin_length.
  for (std::size_t c = 0; c < kFindingCodes; ++c) EXPECT_EQ(rep->byCode[c], 1) << FindingCodeName(FindingCode(c));
  // Walks the entries in step with the rows that expect findings; a clean row is skipped without
  // using up an entry.
  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].want.empty()) continue;
    ASSERT_LT(next, rep->entries.size());
    const CheckEntry& e = rep->entries[next++];
    // For example rows[1], the row without a VIN, is reported as row 3.
    EXPECT_EQ(e.row, static_cast<std::int64_t>(i) + 2) << rows[i].cells;  // the header is row 1
    EXPECT_EQ(codes(e), rows[i].want) << rows[i].cells;
  }
  // Catches surplus entries at the end, which the loop would not have visited.
  EXPECT_EQ(next, rep->entries.size());
  // The text names the first row with that VIN, and the match ignores case and the blanks around
  // the cell.
  EXPECT_EQ(rep->entries.back().findings[0].text, "the same VIN as row 2");
  EXPECT_EQ(rep->entries.back().vin, " " + text::ToLowerAscii(kHonda) + " ");  // as read
  // Entry 5 is the row with the year 2005. Its decoded part is filled because the decoder knew the
  // VIN.
  ASSERT_TRUE(rep->entries[5].decoded);
  EXPECT_EQ(rep->entries[5].decoded->year, 2003);
  EXPECT_EQ(rep->entries[5].findings[0].text, "the row's year 2005 differs from the VIN's model year 2003");
  // The text quotes both spellings as they came, but the comparison is looser: \" honda \" in the
  // row before raised no make_mismatch against HONDA.
  EXPECT_EQ(rep->entries[6].findings[0].text, "the row's make \"Toyota\" differs from the VIN's make \"HONDA\"");
  // Without a VIN there is nothing to decode, and the entry says so by an absent value instead of
  // an empty one.
  EXPECT_FALSE(rep->entries[0].decoded);
  // One flow read for the whole file, not one per row. This has to be checked here, before the
  // next check raises the counter.
  EXPECT_EQ(repo->flows, 1);
  EXPECT_EQ(repo->writes, 0);

  // A VIN can carry several findings.
  auto many = check(svc, "VIN,Year,Make\nIOQ,,\n" + wrongDigit + ",,\nIOQ,,\n");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->entries.size(), 3u);
  // IOQ is three characters long and made up of letters a VIN may not contain, so both findings
  // apply, in the order of the codes.
  EXPECT_EQ(codes(many->entries[0]), (std::vector<std::string>{"vin_length", "vin_characters"}));
  // The same VIN was in the previous file too, yet it isn't called a duplicate: seen VINs are kept
  // per check, not per service.
  EXPECT_EQ(codes(many->entries[1]), (std::vector<std::string>{"check_digit"}));
  // A malformed VIN still takes part in the duplicate search.
  EXPECT_EQ(codes(many->entries[2]), (std::vector<std::string>{"vin_length", "vin_characters", "duplicate_vin"}));
}

TEST(RunlistCheck, ParsedAsTheUploadParses) {
  auto repo = std::make_shared<ReadOnlyRepo>();
  auto dec = std::make_shared<FakeDecoder>();
  RunlistCheckService svc(repo, dec, nullptr);
  // Unknown header: the first column; "2003 " does not read as a year (no trimming).
  repo->flow = {{"vin", {"Nope", 0}}, {"year", {"Year", 0}}, {"colour", {"VIN", 0}}};
  // The VIN's year is 2003, so 2005 would be a mismatch if the trailing blank were trimmed. The
  // result without findings also shows that the VIN was found in the first column, since otherwise
  // vin_missing would appear.
  auto r = check(svc, "VIN,Year\n" + kHonda2 + ",2005 \n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rowsWithFindings, 0);

  // The other 30-year cycle of the year character is no mismatch.
  repo->flow = {{"vin", {"VIN", 0}}, {"year", {"Year", 0}}};
  // 1973 and 2033 lie exactly 30 years from the decoded 2003, and the year character repeats after
  // 30 years. 1974 is 29 years off, so only the last row gets an entry.
  auto cycle = check(svc, "VIN,Year\n" + kHonda + ",1973\n" + kHonda2 + ",2033\n" + kHonda3 + ",1974\n");
  ASSERT_TRUE(cycle);
  ASSERT_EQ(cycle->entries.size(), 1u);
  EXPECT_EQ(codes(cycle->entries[0]), std::vector<std::string>{"year_mismatch"});

  // A file without even a header is a success with zero rows, not an error.
  auto empty = check(svc, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0);
  // The record has one field where the header has two. That ends the check with an error and no
  // report, unlike a bad VIN, which is only a finding.
  auto bad = check(svc, "VIN,Year\n" + kHonda + "\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to read csv record: record on line 2: wrong number of fields");
  auto noFlow = check(svc, "VIN\n", "other");
  ASSERT_FALSE(noFlow);
  EXPECT_EQ(noFlow.error().text(), "failed to get import flow: import flow not found");
  EXPECT_EQ(repo->writes, 0);
}

TEST(RunlistCheck, EntriesAreCutButTotalsKeepCounting) {
  auto repo = std::make_shared<ReadOnlyRepo>();
  // Keeps at most three entries; the ten rows below each lack a VIN.
  RunlistCheckService svc(repo, std::make_shared<FakeDecoder>(), nullptr, RunlistCheckOptions{3});
  std::string csv = "VIN,Year,Make\n";
  for (int i = 0; i < 10; ++i) csv += ",,\n";
  auto r = check(svc, csv);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->rowsWithFindings, 10);
  // Index 0 is the code for a missing VIN. The count goes on past the cut, so the totals describe
  // the whole file while the entries are a sample of its start.
  EXPECT_EQ(r->byCode[0], 10);
}

TEST(RunlistCheck, ReportWire) {
  CheckReport r;
  r.rows = 3;
  r.rowsWithFindings = 1;
  // Index 1 is vin_length. The totals are set by hand and written as given: rows_with_findings
  // stays 1 beside two entries.
  r.byCode[1] = 1;
  r.entries.push_back({4, "1H<G", CheckDecoded{std::nullopt, "M&", ""}, {{FindingCode::VinLength, "VIN has 4 characters, not 17"}}});
  r.entries.push_back({5, "", std::nullopt, {{FindingCode::VinMissing, "the row has no VIN"}}});
  // Compared as text, so the order of the keys is part of the contract, and codes with a count of
  // 0 are written as well.
  EXPECT_EQ(WriteCheckReport(r),
            R"({"rows":3,"rows_with_findings":1,"findings_by_code":{"vin_missing":0,"vin_length":1,)"
            R"("vin_characters":0,"check_digit":0,"wmi_unknown":0,"year_mismatch":0,"make_mismatch":0,)"
            R"("duplicate_vin":0},"truncated":false,"entries":[{"row":4,"vin":"1H\u003cG","decoded":{"year":null,)"
            R"("make":"M\u0026","model":""},"findings":[{"code":"vin_length","text":"VIN has 4 characters, not 17"}]},)"
            R"({"row":5,"vin":"","decoded":null,"findings":[{"code":"vin_missing","text":"the row has no VIN"}]}]})");
}

TEST(RunlistCheck, SeenVinsIsExact) {
  SeenVins s;
  // Neighbours differing in one character, and keys that cannot be packed.
  for (int i = 0; i < 100000; ++i) EXPECT_EQ(s.FirstOrAdd(fmt::format("1HGCM82633A{:06}", i), i + 2), 0);
  // A known key gives back the row stored first (i + 2), not the 1 passed now; 0 means the key was
  // new. The step of 997 samples the whole range.
  for (int i = 0; i < 100000; i += 997) EXPECT_EQ(s.FirstOrAdd(fmt::format("1HGCM82633A{:06}", i), 1), i + 2);
  EXPECT_EQ(s.FirstOrAdd("1HGCM82633A00000", 9), 0);  // 16 characters: not the same as any above
  EXPECT_EQ(s.FirstOrAdd("A-B", 10), 0);
  EXPECT_EQ(s.FirstOrAdd("A-B", 11), 10);
  EXPECT_EQ(s.FirstOrAdd("A-C", 12), 0);
  // 100000 keys from the loop plus the 16-character one, A-B and A-C; lookups that found their key
  // added nothing.
  EXPECT_EQ(s.size(), 100003u);

  // Past its limit the table only looks up: earlier keys are still found.
  SeenVins small(3);
  // A, B and C fill the table. D also gets 0, but is not stored.
  for (std::string k : {"A", "B", "C", "D"}) EXPECT_EQ(small.FirstOrAdd(k, 5), 0);
  EXPECT_EQ(small.FirstOrAdd("C", 6), 5);
  // D is reported as new once more: past the limit a duplicate can be missed, but no false one is
  // invented.
  EXPECT_EQ(small.FirstOrAdd("D", 6), 0);
  EXPECT_EQ(small.size(), 3u);
}

// ---- the route: the upload's form and refusals ----

std::string form(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts) {
  // The parts keep the order given, on which the route's behaviour depends. A filename marks a
  // file part; without one the part is a plain value. The data must not contain the boundary.
  std::string b;
  for (const auto& [name, filename, data] : parts) {
    b += "--BOUND\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) b += "; filename=\"" + *filename + "\"";
    b += "\r\n\r\n" + data + "\r\n";
  }
  return b + "--BOUND--\r\n";
}

std::pair<int, std::string> post(const RunlistHandler& h, std::string body) {
  http::testing::FakeConnection conn;
  conn.body = std::move(body);
  http::bhttp::request_header<> head;
  head.method(http::bhttp::verb::post);
  head.target("/v1/runlists/check");
  head.set(http::bhttp::field::content_type, "multipart/form-data; boundary=BOUND");
  Config cfg;
  cfg.MaxUploadBytes = 64ll << 20;
  // The no-op deleter makes the pointer non-owning: the handler belongs to the test and must
  // outlive this call.
  http::Handler route =
      http::Operate<&RunlistHandler::Check>(std::shared_ptr<const RunlistHandler>(&h, [](const RunlistHandler*) {}), cfg);
  asio::io_context ioc;
  // The coroutine holds references to locals, which is fine only because ioc.run() below finishes
  // it before they go. With asio::detached an exception is dropped, so a throwing handler would
  // show up just as a wrong status.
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

TEST(RunlistCheckRoute, UploadRefusalsAndReport) {
  auto repo = std::make_shared<ReadOnlyRepo>();
  auto checker = std::make_shared<RunlistCheckService>(repo, std::make_shared<FakeDecoder>(), nullptr);
  // The first argument, the importer of the upload route, is null: the check route has to manage
  // with the checker alone.
  RunlistHandler h(nullptr, nullptr, {}, checker);
  // The VIN decodes to 2003 and the make agrees, so 2001 gives exactly one finding, the year.
  const std::string csv = "VIN,Year,Make\n" + kHonda + ",2001,Honda\n";
  using P = std::tuple<std::string, std::optional<std::string>, std::string>;
  const P file{"file", "run.csv", csv}, flow{"import_flow_id", {}, "flow-1"}, auction{"auction_id", {}, "A-1"},
      date{"date", {}, "2024-05-01"};
  // The refusals follow the upload's order: file, then auction, then date. The unknown flow comes
  // last, as a 500, because only the check itself reads the flow.
  struct Case {
    std::vector<P> parts;
    int status;
    std::string body;
  } cases[] = {
      {{flow, auction, date}, 400, R"({"error":"file is required"})"},
      {{file, date}, 400, R"({"error":"auction_id is required"})"},
      {{flow, auction, {"date", {}, " "}, file}, 400, R"({"error":"date or auction_date is required"})"},
      {{{"import_flow_id", {}, "x"}, auction, date, file}, 500,
       R"({"error":"failed to get import flow: import flow not found"})"},
  };
  for (const auto& c : cases) {
    auto [st, out] = post(h, form(c.parts));
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(out, c.body);
  }
  // The same parts in two orders have to give the same report.
  for (auto parts : {std::vector<P>{flow, auction, date, file}, std::vector<P>{file, flow, auction, date}}) {
    auto [st, out] = post(h, form(parts));  // streamed, and spooled
    EXPECT_EQ(st, 200);
    auto j = Json::parse(out);
    EXPECT_EQ(j["rows"], 1);
    EXPECT_EQ(j["entries"][0]["findings"][0]["code"], "year_mismatch");
  }
  EXPECT_EQ(repo->writes, 0);
}

}  // namespace
}  // namespace tw::runlist
