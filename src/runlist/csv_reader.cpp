/*
 * Turns CSV bytes that arrive in arbitrary pieces into records, at most one per call of Next. Next
 * copies long stretches of field text straight into buf_ and passes the remaining bytes to byte, a
 * state machine that closes fields with endField and records with endRecord; finish applies the
 * end of the input to the same states. State, position and a held CR live in members, so a piece
 * may end anywhere, even inside a quoted field or a CRLF. A caller repeats Next on the same view
 * until it asks for more input.
 */
#include "runlist/csv_reader.hpp"

#include <array>
#include <fmt/format.h>

namespace tw::runlist {
namespace {

// Bytes that end a run of plain field text.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>('"')] = true;
  t[static_cast<unsigned char>('\n')] = true;
  t[static_cast<unsigned char>('\r')] = true;
  return t;
}();

}  // namespace

CsvReader::Step CsvReader::fail(const ErrorIdentity& id, long line, long col) {
  st_ = State::Failed;
  std::string text = recLine_ != line
                         ? fmt::format("record on line {}; parse error on line {}, column {}: {}", recLine_, line, col, id.text)
                         : fmt::format("parse error on line {}, column {}: {}", line, col, id.text);
  err_ = Error(id, std::move(text));
  return Step::Error;
}

CsvReader::Step CsvReader::failFieldCount() {
  st_ = State::Failed;
  err_ = Error(ErrFieldCount, fmt::format("record on line {}: {}", recLine_, ErrFieldCount.text));
  return Step::Error;
}

// The first record fixes the field count, -1 meaning none yet. delivered_ makes the next Next
// clear the buffers, so Field views last until then.
CsvReader::Step CsvReader::endRecord() {
  auto n = static_cast<long>(ends_.size());
  if (fieldsPerRecord_ < 0) fieldsPerRecord_ = n;
  else if (n != fieldsPerRecord_) return failFieldCount();
  st_ = State::RecordStart;
  delivered_ = true;
  return Step::Record;
}

bool CsvReader::byte(char c, Step* out) {
  // The line number moves on with the byte after a newline, so an error at the end of the input is
  // still placed on the line that newline ended.
  if (newlinePending_) {
    ++line_;
    col_ = 1;
    newlinePending_ = false;
  }
  const long col = col_++;
  if (c == '\n') newlinePending_ = true;
  switch (st_) {
    case State::RecordStart:
      if (c == '\n') return false;  // an empty line
      recLine_ = line_;
      st_ = State::FieldStart;
      [[fallthrough]];
    case State::FieldStart:
      if (c == '"') {
        st_ = State::Quoted;
        return false;
      }
      // The same byte falls through as the field's first one, so a comma or newline here closes an
      // empty field: a,,b stores the ends 1, 1, 2.
      st_ = State::Unquoted;
      [[fallthrough]];
    case State::Unquoted:
      switch (c) {
        case ',':
          endField();
          st_ = State::FieldStart;
          return false;
        case '\n':
          endField();
          *out = endRecord();
          return true;
        case '"':
          *out = fail(ErrBareQuote, line_, col);
          return true;
        default:
          buf_.push_back(c);
          return false;
      }
    case State::Quoted:
      if (c == '"') {
        // What this quote means depends on the next byte: a second quote makes it text, a comma or
        // newline makes it the closing one, and anything else is an error placed at this column.
        quoteCol_ = col;
        st_ = State::QuoteInQuoted;
      } else {
        buf_.push_back(c);
      }
      return false;
    case State::QuoteInQuoted:
      switch (c) {
        case '"':
          buf_.push_back('"');
          st_ = State::Quoted;
          return false;
        case ',':
          endField();
          st_ = State::FieldStart;
          return false;
        case '\n':
          endField();
          *out = endRecord();
          return true;
        default:
          *out = fail(ErrQuote, line_, quoteCol_);
          return true;
      }
    case State::Done:
    case State::Failed:
      return false;
  }
  return false;
}

bool CsvReader::finish(Step* out) {
  crPending_ = false;  // a CR just before the end is dropped
  switch (st_) {
    case State::RecordStart:
      st_ = State::Done;
      *out = Step::End;
      return true;
    case State::FieldStart:
    case State::Unquoted:
    case State::QuoteInQuoted:
      endField();
      *out = endRecord();
      // endRecord left RecordStart; Done makes the next call answer End. After a field count error
      // the state must stay Failed.
      if (*out == Step::Record) st_ = State::Done;
      return true;
    case State::Quoted:
      *out = fail(ErrQuote, line_, col_);
      return true;
    case State::Done:
      *out = Step::End;
      return true;
    case State::Failed:
      *out = Step::Error;
      return true;
  }
  return false;
}

CsvReader::Step CsvReader::Next(std::string_view& in, bool atEnd) {
  if (st_ == State::Failed) return Step::Error;
  if (delivered_) {
    buf_.clear();
    ends_.clear();
    delivered_ = false;
  }
  if (st_ == State::Done) return Step::End;
  const char* p = in.data();
  const char* const end = p + in.size();
  Step out = Step::NeedMore;
  while (p < end) {
    // Plain text inside a field, in one piece.
    if (!crPending_ && (st_ == State::Unquoted || st_ == State::Quoted)) {
      const char* q = p;
      // Commas are text inside quotes, so the table fits unquoted fields only.
      if (st_ == State::Unquoted) {
        while (q < end && !kSpecial[static_cast<unsigned char>(*q)]) ++q;
      } else {
        while (q < end && *q != '"' && *q != '\n' && *q != '\r') ++q;
      }
      if (q != p) {
        if (newlinePending_) {
          ++line_;
          col_ = 1;
          newlinePending_ = false;
        }
        buf_.append(p, q);
        col_ += q - p;
        p = q;
        if (buf_.size() > maxRecord_) {
          in.remove_prefix(p - in.data());
          st_ = State::Failed;
          err_ = Error(ErrRecordTooLong, fmt::format("record on line {}: {}", recLine_, ErrRecordTooLong.text));
          return Step::Error;
        }
        continue;
      }
    }
    char c = *p++;
    bool ready = false;
    if (crPending_) {
      crPending_ = false;
      if (c != '\n') {
        // The held CR was not part of a CRLF, so it is text and goes ahead of c. A second CR is
        // held in turn: in an unquoted field, CR CR LF gives one CR of text and the end of the
        // record.
        ready = byte('\r', &out);
        if (!ready && c == '\r') {
          crPending_ = true;
          continue;
        }
        if (!ready) ready = byte(c, &out);
      } else {
        ready = byte('\n', &out);
      }
    } else if (c == '\r') {
      crPending_ = true;
      continue;
    } else {
      ready = byte(c, &out);
    }
    if (!ready && buf_.size() > maxRecord_) {
      st_ = State::Failed;
      err_ = Error(ErrRecordTooLong, fmt::format("record on line {}: {}", recLine_, ErrRecordTooLong.text));
      out = Step::Error;
      ready = true;
    }
    if (ready) {
      // Bytes behind the record stay in the caller's view for the next call.
      in.remove_prefix(p - in.data());
      return out;
    }
  }
  in.remove_prefix(in.size());
  if (atEnd && finish(&out)) return out;
  return Step::NeedMore;
}

}  // namespace tw::runlist
