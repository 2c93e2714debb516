/*
 * Pulls a few facts out of a JSON request body and acts on them. InspectRequestBody runs a SAX
 * parse that fills BodyFacts; AskForUsage then uses those facts to splice members into the body
 * text, and ModelAllowlist::AllowsBody uses them to test the model names. The facts must come from
 * the same body that is edited, since AskForUsage does no JSON check of its own.
 */
#include "llm_gateway/request_body.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tw::llm_gateway {
namespace {

using nlohmann::json;

// Looks at the top-level members as the parser passes them.
struct Inspector : nlohmann::json_sax<json> {
  BodyFacts& f;
  // Open objects and arrays around the current event: 1 directly inside the outer object, 2
  // directly inside a member's array or object.
  int depth = 0;
  std::string cur;          // the current top-level key
  bool inModels = false;    // inside the top-level "models" array
  explicit Inspector(BodyFacts& facts) : f(facts) {}

  bool scalarAtTop() const { return depth == 1; }
  bool null() override { return true; }
  bool boolean(bool v) override {
    if (scalarAtTop() && cur == "stream") f.Stream = v;
    return true;
  }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    if (scalarAtTop() && cur == "model") {
      f.HasModel = true;
      f.Model = v;
    } else if (inModels && depth == 2) {
      // Depth 2 keeps this to strings directly in the array: of ["a",{"x":"b"}] only a is kept, as
      // b arrives at depth 3.
      f.Models.push_back(v);
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth == 0) f.IsObject = true;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1 && cur == "models") inModels = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (depth == 1) inModels = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) {
      cur = k;
      if (k == "usage") f.HasUsage = true;
      if (k == "stream_options") f.HasStreamOptions = true;
      // A later duplicate decides, as for most JSON readers.
      if (k == "stream") f.Stream = false;
      // If the later value is not a string, HasModel stays false while Model still holds the
      // earlier text, so Model counts only with HasModel.
      if (k == "model") f.HasModel = false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

BodyFacts InspectRequestBody(std::string_view body) {
  BodyFacts f;
  Inspector sax(f);
  // The last two arguments demand that nothing follows the value and refuse comments. A body that
  // breaks off late has already set some facts, so failure returns a fresh BodyFacts rather than
  // f.
  bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true, false);
  if (!ok || !f.IsObject) return BodyFacts{};
  return f;
}

std::string AskForUsage(std::string_view body, const BodyFacts& facts) {
  std::string add;
  if (!facts.HasUsage) add += R"("usage":{"include":true},)";
  if (!facts.HasStreamOptions) add += R"("stream_options":{"include_usage":true},)";
  auto open = body.find('{');
  if (add.empty() || open == std::string_view::npos) return std::string(body);
  // The object holds "stream", so a member follows the added ones.
  std::string out;
  out.reserve(body.size() + add.size());
  // With only "usage" missing, {"stream":true,...} becomes
  // {"usage":{"include":true},"stream":true,...}. Each added piece ends in a comma, so the object
  // must not be empty.
  out.append(body.substr(0, open + 1)).append(add).append(body.substr(open + 1));
  return out;
}

ModelAllowlist::ModelAllowlist(std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = text::TrimAsciiSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank entries are dropped, so a list of only commas and spaces leaves Empty() true, which
    // allows every model.
    if (entry.empty()) continue;
    // "m-1, n-*" gives the exact entry m-1 and the prefix n-. A lone * leaves an empty prefix,
    // which every name starts with.
    if (entry.back() == '*') prefixes_.emplace_back(entry.substr(0, entry.size() - 1));
    else exact_.emplace_back(entry);
  }
}

bool ModelAllowlist::Allows(std::string_view model) const {
  if (Empty()) return true;
  for (const auto& e : exact_)
    if (model == e) return true;
  for (const auto& p : prefixes_)
    if (model.starts_with(p)) return true;
  return false;
}

bool ModelAllowlist::AllowsBody(const BodyFacts& facts) const {
  if (Empty() || !facts.IsObject) return true;
  if (facts.HasModel && !Allows(facts.Model)) return false;
  // One name outside the list refuses the whole body, even when "model" itself is allowed.
  for (const auto& m : facts.Models)
    if (!Allows(m)) return false;
  return true;
}

}  // namespace tw::llm_gateway
