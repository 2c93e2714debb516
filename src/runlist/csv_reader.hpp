// A strict RFC 4180 reader fed in pieces: fields separated by ",", double-quoted
// fields with "" for a quote, no trimming, empty lines skipped, CRLF read as LF,
// and every record as long as the first. Errors name the line (and column).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tw::runlist {

inline constexpr ErrorIdentity ErrFieldCount{"wrong number of fields"};
inline constexpr ErrorIdentity ErrBareQuote{"bare \" in non-quoted field"};
inline constexpr ErrorIdentity ErrQuote{"extraneous or missing \" in quoted field"};
inline constexpr ErrorIdentity ErrRecordTooLong{"record too long"};

class CsvReader {
 public:
  // A record longer than this (its fields' bytes) is an error, so one line cannot
  // hold the memory of a whole upload.
  explicit CsvReader(std::size_t maxRecordBytes = 1 << 20) : maxRecord_(maxRecordBytes) {}

  enum class Step {
    NeedMore,  // all of the input was taken; feed more (or atEnd)
    Record,    // a record is ready: FieldCount/Field until the next call
    End,       // no more records
    Error,     // error(); the reader stays failed
  };

  // Takes bytes from the front of `in` until a record is complete, the input runs
  // out or an error. atEnd: no input will follow what `in` holds.
  Step Next(std::string_view& in, bool atEnd);

  std::size_t FieldCount() const { return ends_.size(); }
  std::string_view Field(std::size_t i) const {
    std::size_t b = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buf_).substr(b, ends_[i] - b);
  }
  // The line the last record started on.
  long RecordLine() const { return recLine_; }
  const Error& error() const { return err_; }

 private:
  enum class State { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted, Done, Failed };
  Step fail(const ErrorIdentity& id, long line, long col);
  Step failFieldCount();
  void endField() { ends_.push_back(buf_.size()); }
  Step endRecord();
  // One byte after CR handling; returns true when a step result is ready in *out.
  bool byte(char c, Step* out);
  bool finish(Step* out);

  std::size_t maxRecord_;
  State st_ = State::RecordStart;
  std::string buf_;
  std::vector<std::size_t> ends_;
  long line_ = 1;
  long col_ = 1;           // column of the next byte
  bool newlinePending_ = false;  // line_ moves on at the next byte
  bool crPending_ = false;
  long recLine_ = 0;
  long quoteCol_ = 0;
  long fieldsPerRecord_ = -1;
  bool delivered_ = false;  // the previous call returned a record: clear it first
  Error err_;
};

}  // namespace tw::runlist
