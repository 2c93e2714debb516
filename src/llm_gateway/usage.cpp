/*
 * Picks token counts, cost and model name out of an answer that arrives in pieces. Feed hands each
 * piece to one of two readers: feedEvents assembles lines for eventLine, while feedJson walks the
 * outer object character by character and passes finished members to jsonMemberDone. Both paths
 * end in usageFrom, and a usable result replaces found_. The state between pieces lives in the
 * scanner's fields, so one scanner serves one answer, and an event stream needs Finish for a last
 * line without a newline.
 */
#include "llm_gateway/usage.hpp"

#include <nlohmann/json.hpp>

namespace tw::llm_gateway {
namespace {

using nlohmann::json;

// A model id longer than this is not kept (it only labels metrics).
constexpr std::size_t kMaxModel = 256;

// A count the provider reported: a non-negative whole number.
std::optional<std::int64_t> count(const json& v) {
  // Capped at INT64_MAX, since a larger value would turn negative in the cast.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return n;
  }
  return std::nullopt;
}

std::optional<Usage> usageFrom(const json& u) {
  if (!u.is_object()) return std::nullopt;
  Usage out;
  bool any = false;
  auto take = [&](const char* name, std::int64_t& dst) {
    auto it = u.find(name);
    if (it == u.end()) return;
    // Tests that a count is present, not its value, so a reported 0 also sets any.
    if (auto n = count(*it)) {
      dst = *n;
      any = true;
    }
  };
  take("prompt_tokens", out.PromptTokens);
  take("completion_tokens", out.CompletionTokens);
  // The const operator[] needs an existing key, so contains() must be tested first.
  bool hasTotal = u.contains("total_tokens") && count(u["total_tokens"]);
  take("total_tokens", out.TotalTokens);
  // Cost is read only after this, so an object with a cost but no token count gives nullopt.
  if (!any) return std::nullopt;
  // Also covers a total that count() refused: prompt 10, completion 5 and total -1 give 15.
  if (!hasTotal) out.TotalTokens = out.PromptTokens + out.CompletionTokens;
  if (auto it = u.find("cost"); it != u.end() && it->is_number() && it->get<double>() >= 0) {
    out.Cost = it->get<double>();
    out.HasCost = true;
  }
  return out;
}

std::string modelFrom(const json& v) {
  if (!v.is_string()) return {};
  const auto& s = v.get_ref<const std::string&>();
  // An overlong id becomes empty rather than cut, so no partial name is reported.
  return s.size() <= kMaxModel ? s : std::string();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Usage> UsageFromMember(std::string_view usageJson) {
  json u = json::parse(usageJson, nullptr, false);
  if (u.is_discarded()) return std::nullopt;
  return usageFrom(u);
}

void UsageScanner::Feed(std::string_view piece) {
  if (kind_ == Kind::EventStream) feedEvents(piece);
  else feedJson(piece);
}

void UsageScanner::Finish() {
  // The JSON reader takes a member at the comma or brace that ends it, so it has nothing pending
  // here.
  if (kind_ != Kind::EventStream) return;
  if (!skipping_ && !line_.empty()) eventLine(line_);
  line_.clear();
  skipping_ = false;
}

void UsageScanner::feedEvents(std::string_view piece) {
  while (!piece.empty()) {
    auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      // The line goes on in the next piece: keep it, up to the bound.
      if (!skipping_) {
        if (line_.size() + piece.size() > kMaxUsageLine) {
          // Everything up to the next newline is now dropped, in this piece and in later ones.
          skipping_ = true;
          line_.clear();
          if (line_.capacity() > 4096) line_.shrink_to_fit();
        } else {
          line_.append(piece);
        }
      }
      return;
    }
    std::string_view head = piece.substr(0, nl);
    piece.remove_prefix(nl + 1);
    if (skipping_) {
      // This newline ends the overlong line, whose tail in head is dropped with it.
      skipping_ = false;
    } else if (line_.empty()) {
      eventLine(head);  // the common case: the whole line is in this piece
    } else if (line_.size() + head.size() <= kMaxUsageLine) {
      line_.append(head);
      eventLine(line_);
    }
    line_.clear();
    if (line_.capacity() > 4096) line_.shrink_to_fit();
  }
}

void UsageScanner::eventLine(std::string_view line) {
  // Past the bound a line is skipped, whether it came in one piece or several.
  if (line.size() > kMaxUsageLine) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return;
  line.remove_prefix(5);
  // Most events carry no usage: only those naming it are parsed.
  if (line.find("\"usage\"") == std::string_view::npos) return;
  // The blank after "data:" is left to the parser, which skips it. The text search above can also
  // match a nested member or a string, so the top-level lookup below decides.
  json doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto u = doc.find("usage");
  if (u == doc.end()) return;
  auto got = usageFrom(*u);
  // An event with "usage":null stops here and leaves an earlier result in place.
  if (!got) return;
  if (auto m = doc.find("model"); m != doc.end()) got->Model = modelFrom(*m);
  found_ = std::move(got);
}

void UsageScanner::feedJson(std::string_view piece) {
  for (char c : piece) {
    if (done_) return;
    if (!started_) {
      if (blank(c)) continue;
      if (c != '{') {
        done_ = true;  // not an object: nothing to find
        return;
      }
      started_ = true;
      depth_ = 1;
      expectKey_ = true;
      continue;
    }
    // Taken before c changes depth_, so the brace that closes a nested value still counts as
    // inside it: it is captured and does not end the outer object.
    const bool top = depth_ == 1;
    if (inString_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
      // A string at this level is a key or a value, and member_ tells which: a key's opening quote
      // resets it to None, and the colon sets it before the value starts.
      if (top && expectKey_ == false && member_ == Member::None && !afterKey_ && !capturing_) {
        // reading a top-level key
        if (!inString_) afterKey_ = true;
        else if (key_.size() < 8) key_ += c;
        else keyLong_ = true;
        continue;
      }
      if (capturing_) {
        if (value_.size() < kMaxUsageLine) value_ += c;
        else overflow_ = true;
      }
      continue;
    }
    if (top) {
      if (c == '"' && expectKey_) {
        inString_ = true;
        expectKey_ = false;
        member_ = Member::None;
        key_.clear();
        keyLong_ = false;
        continue;
      }
      if (c == ':' && afterKey_) {
        afterKey_ = false;
        member_ = keyLong_ ? Member::Other : key_ == "usage" ? Member::Usage : key_ == "model" ? Member::Model
                                                                                                 : Member::Other;
        capturing_ = member_ != Member::Other;
        value_.clear();
        overflow_ = false;
        continue;
      }
      // Commas and braces in strings or nested values do not get here, so this one ends a member.
      // For "usage":{"total_tokens":7}, value_ holds {"total_tokens":7} by now.
      if (c == ',' || c == '}') {
        if (capturing_) jsonMemberDone();
        capturing_ = false;
        member_ = Member::None;
        if (c == '}') {
          done_ = true;
          return;
        }
        expectKey_ = true;
        continue;
      }
    }
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if (c == '}' || c == ']') --depth_;
    if (capturing_) {
      if (value_.size() < kMaxUsageLine) value_ += c;
      else overflow_ = true;
    }
  }
}

void UsageScanner::jsonMemberDone() {
  // A value past the bound was cut short, so it is dropped without parsing.
  if (!overflow_) {
    json v = json::parse(value_, nullptr, false);
    if (!v.is_discarded()) {
      if (member_ == Member::Usage) {
        if (auto got = usageFrom(v)) {
          found_ = std::move(got);
          // The two members may come in either order: this takes the name seen so far, and a
          // "model" that follows fills it in below.
          found_->Model = model_;
        }
      } else if (member_ == Member::Model) {
        model_ = modelFrom(v);
        if (found_) found_->Model = model_;
      }
    }
  }
  value_.clear();
  value_.shrink_to_fit();
}

}  // namespace tw::llm_gateway
