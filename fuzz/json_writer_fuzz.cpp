// Whatever bytes go into a JSON string, the writer's output must parse back as JSON,
// and a document parsed from the input must survive a write/parse round trip as an
// equal value. (Equal, not the same bytes twice: -0.0 is written "-0", which reads
// back as the integer 0, equal to it but written "0".)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  tw::AppendJsonString(out, in);
  auto back = tw::Json::parse(out, nullptr, false);
  if (back.is_discarded() || !back.is_string()) std::abort();

  auto doc = tw::Json::parse(in, nullptr, false);
  if (!doc.is_discarded()) {
    std::string w = tw::WriteJson(doc);
    auto again = tw::Json::parse(w, nullptr, false);
    if (again.is_discarded() || again != doc) std::abort();
  }
  return 0;
}
