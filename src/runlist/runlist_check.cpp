/*
 * Checks a run-list CSV row by row and builds a report of what is wrong with the VINs.
 * CheckRunlistCSV fetches the import flow, then alternates between awaiting a piece of input and
 * running advance over it. advance turns the header into mapping actions, applies them to each
 * later record and hands the car to checkRow, which adds findings and counts to the shared
 * CheckState. SeenVins keeps earlier keys in an open-addressed table to spot duplicates.
 * WriteCheckReport renders the finished report as JSON, in the form RunlistCheckReportShape
 * describes.
 */
#include "runlist/runlist_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "net/cancel.hpp"
#include "net/http_client.hpp"
#include "vin/vin_batch.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_handler.hpp"

namespace tw::runlist {

std::string_view FindingCodeName(FindingCode c) {
  // Indexed by the enum's value, so the names must stand in FindingCode's order; they are also the
  // codes and count keys in the JSON answer.
  static constexpr std::string_view kNames[kFindingCodes] = {
      "vin_missing", "vin_length", "vin_characters", "check_digit",
      "wmi_unknown", "year_mismatch", "make_mismatch", "duplicate_vin"};
  return kNames[static_cast<std::size_t>(c)];
}

// ---- earlier VINs ----

namespace {

// 0 for none, 1..36 for digits and upper-case letters; -1 for anything else.
int packValue(char c) {
  // Starting at 1 keeps the length significant: 0 marks an unused position, so "0" and "00" pack
  // differently.
  if (c >= '0' && c <= '9') return c - '0' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  return -1;
}

// Flags in the two top bits that packing leaves free. kUsed makes b non-zero, which is how a slot
// shows it is taken; kHashed keeps a hash from equalling a packed key.
constexpr std::uint64_t kUsed = 1ull << 63, kHashed = 1ull << 62;

std::pair<std::uint64_t, std::uint64_t> packKey(std::string_view key) {
  if (key.size() <= 20) {
    std::uint64_t part[2] = {0, 0};
    bool exact = true;
    // Ten characters of six bits go into each part, the first one lowest: "1A" gives 2 + (11 << 6)
    // = 706 in part[0]. A 17-character VIN puts its last seven characters into part[1].
    for (std::size_t i = 0; i < key.size() && exact; ++i) {
      int v = packValue(key[i]);
      if (v < 0) exact = false;
      else part[i / 10] |= static_cast<std::uint64_t>(v) << (6 * (i % 10));
    }
    if (exact) return {part[0], part[1] | kUsed};
  }
  // FNV-1a, twice with different offsets.
  std::uint64_t h1 = 14695981039346656037ull, h2 = 1099511628211ull * 31;
  for (unsigned char c : key) {
    h1 = (h1 ^ c) * 1099511628211ull;
    h2 = (h2 ^ c) * 1099511628211ull;
  }
  // The shift clears the top two bits for the flags. Hashed keys are compared by hash alone, so
  // two that collide count as the same key.
  return {h1, (h2 >> 2) | kUsed | kHashed};
}

std::size_t slotHash(std::uint64_t a, std::uint64_t b) {
  // Callers keep just the low bits of the result, so the high bits are mixed down into them.
  std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^ b;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(x ^ (x >> 32));
}

}  // namespace

void SeenVins::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Starting at 1024 and doubling keeps the size a power of two, so size - 1 works as an index
  // mask. The mask changes with the size, so the old slots have to be placed again.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.b) continue;
    std::size_t i = slotHash(s.a, s.b) & mask;
    while (slots_[i].b) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::int64_t SeenVins::FirstOrAdd(std::string_view key, std::int64_t row) {
  // Grows before the table would pass 70 percent full: 1024 slots take 716 keys, and the next call
  // doubles them. The free slots that remain are what ends the probe loops.
  if (used_ < limit_ && (used_ + 1) * 10 > slots_.size() * 7) grow();
  // Reached only with a limit of 0.
  if (slots_.empty()) return 0;
  auto [a, b] = packKey(key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slotHash(a, b) & mask;
  for (; slots_[i].b; i = (i + 1) & mask)
    if (slots_[i].a == a && slots_[i].b == b) return slots_[i].row;
  if (used_ >= limit_) return 0;
  // row must not be 0, since 0 is the answer for a new key. The stored row is not updated later,
  // so a third copy is also pointed to the first.
  slots_[i] = Slot{a, b, row};
  ++used_;
  return 0;
}

// ---- the check ----

namespace {

enum class Step { NeedMore, End, Empty, Error };

// What one check carries from piece to piece. flow and decoder are borrowed and must outlive it.
struct CheckState {
  CsvReader reader;
  bool headerRead = false;
  const models::ImportFlowConfig* flow = nullptr;
  std::vector<MappingAction> actions;
  vin::VinDecoder* decoder = nullptr;
  std::size_t maxEntries = 10000;
  std::int64_t row = 1;  // the header's
  SeenVins seen;
  CheckReport report;
};

// Code points of a text (invalid bytes count one each).
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += text::DecodeUtf8(s, i).second;
  return n;
}

// 1-based positions of characters a VIN cannot hold.
std::vector<std::size_t> badPositions(std::string_view key) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < key.size();) {
    auto [c, len] = text::DecodeUtf8(key, i);
    // Positions count code points, not bytes: in "AÉO" the bad ones are 2 and 3, though É takes
    // two bytes.
    ++pos;
    i += len;
    const bool ok = len == 1 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) && c != 'I' && c != 'O' && c != 'Q';
    if (!ok) out.push_back(pos);
  }
  return out;
}

void checkRow(CheckState& s, const models::Car& car) {
  CheckEntry e;
  auto add = [&e](FindingCode c, std::string text) { e.findings.push_back({c, std::move(text)}); };
  const std::string key = vin::vinBatchKey(car.VIN);

  if (key.empty()) {
    add(FindingCode::VinMissing, "the row has no VIN");
  } else {
    const std::size_t n = characters(key);
    if (n != 17) add(FindingCode::VinLength, fmt::format("VIN has {} characters, not 17", n));
    auto bad = badPositions(key);
    if (!bad.empty())
      add(FindingCode::VinCharacters,
          fmt::format("VIN position{} {} hold{} a character a VIN cannot (I, O, Q, or anything but a letter or digit)",
                      bad.size() > 1 ? "s" : "", fmt::join(bad, ", "), bad.size() > 1 ? "" : "s"));
    // A byte count, unlike n: a key of 17 code points with a multi-byte one among them is longer,
    // so it is not decoded and keeps its character finding.
    if (key.size() == 17) {
      // With no bad position each character is one byte, so key[8] is position 9. A '?' gives
      // nothing to compare with.
      if (bad.empty()) {
        char want = vin::calculateCheckDigit(key, true);
        if (want != '?' && key[8] != want)
          add(FindingCode::CheckDigit,
              fmt::format("check digit (position 9) is {} but the VIN's other characters give {}; a warning, "
                          "since only some markets require it",
                          key[8], want));
      }
      auto decoded = s.decoder->DecodeVin(key, std::nullopt);
      if (!decoded) {
        const std::string& t = decoded.error().text();
        // Recognised by the decoder's error text, so a change of that wording has to be matched
        // here. Other decoding errors add no finding and leave decoded empty.
        if (t.starts_with("failed to lookup WMI ") && t.ends_with(" not found in database"))
          add(FindingCode::WmiUnknown, fmt::format("WMI {} (positions 1-3) is not a known manufacturer code",
                                                   key.substr(0, 3)));
      } else {
        vin::VinFlatResult flat = vin::flattenVinResponse({}, *decoded);
        e.decoded = CheckDecoded{flat.Year, std::move(flat.Make), std::move(flat.Model)};
        // The year character repeats every 30 years; the decoder picks one cycle
        // where the VIN does not tell them apart, so the other cycle is no mismatch.
        const std::int64_t y = car.Year;
        // A row year of 1995 passes for a decoded 2025, while 1996 is a mismatch. A row year of 0
        // is not compared.
        if (y != 0 && e.decoded->year && y != *e.decoded->year && y != *e.decoded->year - 30 &&
            y != *e.decoded->year + 30)
          add(FindingCode::YearMismatch, fmt::format("the row's year {} differs from the VIN's model year {}",
                                                     car.Year, *e.decoded->year));
        auto rowMake = text::TrimUnicodeSpaceLoose(car.Make);
        auto vinMake = text::TrimUnicodeSpaceLoose(e.decoded->make);
        if (!rowMake.empty() && !vinMake.empty() && !text::EqualFoldAscii(rowMake, vinMake))
          add(FindingCode::MakeMismatch,
              fmt::format("the row's make \"{}\" differs from the VIN's make \"{}\"", rowMake, vinMake));
      }
    }
    // Runs for malformed keys and for rows without findings too, so that a later copy can point
    // back to this row.
    if (std::int64_t first = s.seen.FirstOrAdd(key, s.row))
      add(FindingCode::DuplicateVin, fmt::format("the same VIN as row {}", first));
  }

  if (e.findings.empty()) return;
  CheckReport& r = s.report;
  ++r.rowsWithFindings;
  // Counted ahead of the entry limit, so the totals include rows that are not listed. A row adds a
  // code at most once, so each count is a number of rows.
  for (const auto& f : e.findings) ++r.byCode[static_cast<std::size_t>(f.code)];
  if (r.entries.size() >= s.maxEntries) {
    r.truncated = true;
    return;
  }
  e.row = s.row;
  e.vin = car.VIN;
  r.entries.push_back(std::move(e));
}

// Reads and checks records until the input is used up, the stream ends or an error.
Step advance(CheckState& s, std::string_view& in, bool atEnd) {
  // One piece may complete many records, so the reader is asked again until it has used up the
  // piece.
  for (;;) {
    switch (s.reader.Next(in, atEnd)) {
      case CsvReader::Step::NeedMore: return Step::NeedMore;
      case CsvReader::Step::End: return s.headerRead ? Step::End : Step::Empty;
      case CsvReader::Step::Error: return Step::Error;
      case CsvReader::Step::Record: break;
    }
    if (!s.headerRead) {
      // The header must be mapped now, because the reader drops its fields on the next call.
      s.actions = buildMappingActions(*s.flow, headerLookup(s.reader));
      s.headerRead = true;
      continue;
    }
    // Counts records, not lines: skipped empty lines and line breaks inside quoted fields do not
    // move it. The first data record is row 2.
    ++s.row;
    ++s.report.rows;
    models::Car car;
    applyActions(s.actions, s.reader, car);
    checkRow(s, car);
  }
}

}  // namespace

RunlistCheckService::RunlistCheckService(std::shared_ptr<RunlistRepo> repo, std::shared_ptr<vin::VinDecoder> decoder,
                                         WorkerPool* pool, RunlistCheckOptions opt)
    : repo_(std::move(repo)), decoder_(std::move(decoder)), pool_(pool), opt_(opt) {}

Task<Result<CheckReport>> RunlistCheckService::CheckRunlistCSV(ByteSource& csv, std::string importFlowID,
                                                               std::shared_ptr<net::CancelSignal> gone) {
  auto flow = co_await repo_->GetImportFlow(std::move(importFlowID));
  if (!flow) co_return Fail(flow.error().Wrap("failed to get import flow"));

  CheckState s;
  // flow lives in this coroutine's frame, so the pointer into it holds across the awaits.
  s.flow = &flow->FlowJSON;
  s.decoder = decoder_.get();
  s.maxEntries = opt_.maxEntries;
  for (;;) {
    if (gone && gone->Emitted()) co_return Fail(Error(net::ErrCanceled));
    auto piece = co_await csv.Next();
    if (!piece) co_return Fail(piece.error().Wrap(s.headerRead ? "failed to read csv record" : "failed to read csv header"));
    std::string_view in = *piece;
    const bool atEnd = in.empty();
    // The lambda borrows locals by reference; awaiting it keeps them alive and lets just one piece
    // at a time touch s.
    Step r = co_await RunOnPool(pool_, [&] { return advance(s, in, atEnd); });
    // Not possible once atEnd is set, since the reader then finishes with End or Error; the loop
    // cannot ask for input past the end.
    if (r == Step::NeedMore) continue;
    if (r == Step::Error)
      co_return Fail(s.reader.error().Wrap(s.headerRead ? "failed to read csv record" : "failed to read csv header"));
    // Empty lands here too: a file without a header gives a report of zero rows.
    co_return std::move(s.report);
  }
}

std::string WriteCheckReport(const CheckReport& r) {
  std::string out;
  out.reserve(256 + r.entries.size() * 200);
  fmt::format_to(std::back_inserter(out), R"({{"rows":{},"rows_with_findings":{},"findings_by_code":{{)", r.rows,
                 r.rowsWithFindings);
  for (std::size_t c = 0; c < kFindingCodes; ++c)
    fmt::format_to(std::back_inserter(out), R"({}"{}":{})", c ? "," : "", FindingCodeName(static_cast<FindingCode>(c)),
                   r.byCode[c]);
  out += r.truncated ? R"(},"truncated":true,"entries":[)" : R"(},"truncated":false,"entries":[)";
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const CheckEntry& e = r.entries[i];
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"row":{},"vin":)", e.row);
    // The cell is uploaded text and may hold quotes or control characters, so it is escaped, as
    // are the finding texts that quote it.
    AppendJsonString(out, e.vin);
    out += R"(,"decoded":)";
    if (e.decoded) {
      out += R"({"year":)";
      if (e.decoded->year) fmt::format_to(std::back_inserter(out), "{}", *e.decoded->year);
      else out += "null";
      out += R"(,"make":)";
      AppendJsonString(out, e.decoded->make);
      out += R"(,"model":)";
      AppendJsonString(out, e.decoded->model);
      out += '}';
    } else {
      out += "null";
    }
    out += R"(,"findings":[)";
    for (std::size_t f = 0; f < e.findings.size(); ++f) {
      if (f) out += ',';
      out += R"({"code":")";
      out += FindingCodeName(e.findings[f].code);
      out += R"(","text":)";
      AppendJsonString(out, e.findings[f].text);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

const http::Shape& RunlistCheckReportShape() {
  using T = http::ShapeType;
  // The shapes are static because later ones are given the addresses of earlier ones and the last
  // is returned by reference. Their field names must be kept in step with WriteCheckReport by
  // hand.
  static const http::Shape finding{"RunlistCheckFinding",
                                   "",
                                   {{"code", T::String,
                                     "vin_missing, vin_length, vin_characters, check_digit (a warning), wmi_unknown, "
                                     "year_mismatch, make_mismatch or duplicate_vin"},
                                    {"text", T::String}}};
  static const http::Shape decoded{"RunlistCheckDecoded",
                                   "What the local decoder reads from the VIN.",
                                   {{"year", T::Integer, "model year", true, true}, {"make", T::String}, {"model", T::String}}};
  static const http::Shape entry{"RunlistCheckEntry",
                                 "A data row with findings.",
                                 {{"row", T::Integer, "the row in the file; the header is row 1"},
                                  {"vin", T::String, "the mapped VIN cell as read"},
                                  {"decoded", T::Object, "null when the VIN does not decode", true, true, &decoded},
                                  {"findings", T::Array, "", true, false, &finding}}};
  static const http::Shape byCode{"RunlistCheckCounts", "Rows' findings per code; every code is present.", {}, true};
  // The 10,000 in the text below repeats the default of RunlistCheckOptions::maxEntries and does
  // not follow a different setting.
  static const http::Shape shape{
      "RunlistCheckReport",
      "The check of a run-list CSV: nothing is written.",
      {{"rows", T::Integer, "data rows read"},
       {"rows_with_findings", T::Integer},
       {"findings_by_code", T::Object, "", true, false, &byCode},
       {"truncated", T::Bool, "more rows had findings than the 10,000 entries listed"},
       {"entries", T::Array, "", true, false, &entry}}};
  return shape;
}

}  // namespace tw::runlist
