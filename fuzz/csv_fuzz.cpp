// The CSV reader on arbitrary bytes: fed whole and fed in pieces (sizes from the
// first byte) it must give the same records and the same error, and every error
// must be one of its four kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runlist/csv_reader.hpp"

namespace {

std::string readAll(std::string_view text, std::size_t piece) {
  tw::runlist::CsvReader r(4096);
  std::string out;
  std::size_t pos = 0;
  std::string_view in;
  bool atEnd = false;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    if (in.empty() && !atEnd) {
      std::size_t n = std::min(piece, text.size() - pos);
      in = text.substr(pos, n);
      pos += n;
      atEnd = pos == text.size();
    }
    switch (r.Next(in, atEnd)) {
      case tw::runlist::CsvReader::Step::NeedMore:
        if (atEnd) std::abort();
        break;
      case tw::runlist::CsvReader::Step::Record:
        out += "[";
        for (std::size_t i = 0; i < r.FieldCount(); ++i) out.append(r.Field(i)).push_back('\x1f');
        out += "]";
        break;
      case tw::runlist::CsvReader::Step::End:
        return out;
      case tw::runlist::CsvReader::Step::Error: {
        const auto& e = r.error();
        if (!is(e, tw::runlist::ErrFieldCount) && !is(e, tw::runlist::ErrBareQuote) && !is(e, tw::runlist::ErrQuote) &&
            !is(e, tw::runlist::ErrRecordTooLong))
          std::abort();
        return out + "!" + e.text();
      }
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (readAll(text, text.size() + 1) != readAll(text, piece)) std::abort();
  return 0;
}
