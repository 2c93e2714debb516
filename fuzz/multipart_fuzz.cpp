// The multipart tokenizer on arbitrary bodies with the boundary "b": whole and in
// pieces (sizes from the first byte) it must give the same parts and outcome, and
// never stall.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/multipart.hpp"

namespace {

std::string tokenize(std::string_view body, std::size_t piece) {
  using E = tw::http::MultipartTokenizer::Event;
  tw::http::MultipartTokenizer tok("b");
  std::string out, pending;
  std::size_t pos = 0;
  bool atEnd = body.empty();
  for (int guard = 0; guard < 10'000'000; ++guard) {
    std::string_view in(pending);
    E ev = tok.Next(in, atEnd);
    const std::size_t used = pending.size() - in.size();
    if (ev != E::Data) pending.erase(0, used);  // data() points into pending
    switch (ev) {
      case E::NeedMore: {
        if (atEnd) std::abort();
        if (pending.size() > tok.MaxPending() + 16 * 1024 + 4) std::abort();  // bounded hold-back
        std::size_t n = std::min(piece, body.size() - pos);
        pending.append(body.substr(pos, n));
        pos += n;
        atEnd = pos == body.size();
        break;
      }
      case E::PartBegin:
        out += "<" + tok.part().name + "|" + tok.part().filename.value_or("-") + ">";
        break;
      case E::Data:
        if (tok.data().empty()) std::abort();
        out.append(tok.data());
        pending.erase(0, used);
        break;
      case E::PartEnd:
        out += "</>";
        break;
      case E::End:
        return out + "#end";
      case E::Error:
        return out + "#error";
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 13;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (tokenize(body, body.size() + 1) != tokenize(body, piece)) std::abort();
  (void)tw::http::MultipartBoundary(body);
  return 0;
}
