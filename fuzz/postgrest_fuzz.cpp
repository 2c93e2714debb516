// The PostgREST builder on arbitrary values: an in-list read back the way PostgREST
// reads it gives exactly the items put in, an encoded value decodes to itself and
// holds no byte that could end it, and error answers of any shape map to an Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "supabase/postgrest.hpp"

namespace {

// PostgREST's in-list grammar: "(" items separated by "," ")", an item either
// double-quoted with backslash escapes or bare up to "," or ")".
bool readList(std::string_view s, std::vector<std::string>& items) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
  std::size_t i = 1;
  if (s.size() == 2) return true;
  for (;;) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') ++i;
        if (i >= s.size()) return false;
        item.push_back(s[i++]);
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != ')') item.push_back(s[i++]);
    }
    items.push_back(std::move(item));
    if (i >= s.size()) return false;
    if (s[i] == ')') return i + 1 == s.size();
    if (s[i] != ',') return false;
    ++i;
  }
}

int hexVal(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // items separated by NUL bytes
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      items.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string list = "(";
  for (std::size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + tw::supabase::QuoteInListItem(items[i]);
  list += ")";
  std::vector<std::string> back;
  if (!readList(list, back) || back != items) std::abort();

  std::string enc = tw::text::EscapeUnreserved(text);
  if (enc.find_first_of("&=#+ ?/\"") != std::string::npos) std::abort();
  if (decode(enc) != text) std::abort();

  tw::Error e = tw::supabase::PostgrestError(400, text);
  if (!is(e, tw::supabase::ErrPostgrest) || tw::supabase::PostgrestInfo(e) == nullptr) std::abort();
  return 0;
}
