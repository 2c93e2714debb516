/*
 * Turns text into dense vectors through the Gemini or OpenAI HTTP API, and writes vectors back out
 * as JSON text. A provider builds a request body, awaits the HTTP client it was given, then passes
 * status and body to a parse function that does no I/O and returns vectors or an error. Gemini
 * gets one text per request, with a possible second attempt, while OpenAI gets the whole list at
 * once. ResolveEmbeddingProvider may return null, and EmbedSearchQuery dereferences its provider,
 * so callers have to test for null in between.
 */
#include "ai/embeddings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_writer.hpp"

namespace tw::ai {
namespace {

// The body goes into the message whole, with no length limit: status 429 and body "slow down" give
// "HTTP 429: slow down".
std::string httpError(int status, std::string_view body) { return fmt::format("HTTP {}: {}", status, body); }

void appendFloat(std::string& out, float f) {
  if (!std::isfinite(f)) {  // no JSON form; a provider never sends these
    out += "0";
    return;
  }
  // Large enough for the longest plain form, a sign and 21 digits just below 1e21, so r.ec is not
  // checked.
  char b[48];
  float a = std::fabs(f);
  std::to_chars_result r;
  // Zero needs its own test: it is below 1e-6 and would otherwise be written with an exponent.
  if (a == 0 || (a >= 1e-6f && a < 1e21f)) {
    r = std::to_chars(b, b + sizeof b, f, std::chars_format::fixed);
    out.append(b, r.ptr);
    return;
  }
  r = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
  std::string_view s(b, static_cast<std::size_t>(r.ptr - b));
  // "1e-07" -> "1e-7", as encoding/json writes exponents
  auto e = s.find('e');
  // to_chars always writes a sign after the e, so e + 2 ends just before the exponent's digits.
  out.append(s.substr(0, e + 2));
  std::string_view digits = s.substr(e + 2);
  // One zero at most has to go, because to_chars pads exponents to two digits and a float's never
  // needs more; "1e+30" stays as it is.
  if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
  out.append(digits);
}

// Takes its arguments by value so the request owns its data while it is being sent.
net::OutRequest post(std::string url, std::string body, std::vector<net::Header> headers,
                     std::chrono::milliseconds timeout, std::shared_ptr<net::CancelSignal> cancel) {
  net::OutRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  return req;
}

}  // namespace

// An empty vector gives "[]", and {0.5, 1} gives "[0.5,1]".
std::string VectorJSON(const Vector& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    appendFloat(out, v[i]);
  }
  out.push_back(']');
  return out;
}

std::string VectorsJSON(const std::vector<Vector>& vs) {
  std::string out = "[";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) out.push_back(',');
    out += VectorJSON(vs[i]);
  }
  out.push_back(']');
  return out;
}

// ---- Gemini ----

GeminiProvider::GeminiProvider(std::string apiKey, std::shared_ptr<net::HttpClient> http, std::string baseURL,
                               std::string model)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), http_(std::move(http)), baseURL_(std::move(baseURL)) {
  // Reads model_ because the parameter has already been moved from. "gemini-embedding-001" becomes
  // "models/gemini-embedding-001"; a name that already has the prefix is kept.
  modelPath_ = model_.starts_with("models/") ? model_ : "models/" + model_;
}

// The status is checked before parsing, since the body of an error answer need not be JSON. A
// success always carries at least one element.
Result<Vector> parseGeminiEmbedResponse(int status, std::string_view body) {
  if (status >= 400) return Fail(httpError(status, body));
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(JsonParseMessage(body));
  if (!doc.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into Go value of type geminiEmbedResponse",
                                                doc.is_array() ? "array" : doc.type_name()));
  auto emb = doc.find("embedding");
  if (emb == doc.end() || !emb->is_object()) return Fail(fmt::format("unexpected Gemini response: {}", body));
  auto vals = emb->find("values");
  // Accepts a "value" array when "values" is missing or is not an array. The result may again be
  // end(), hence the second test below.
  if (vals == emb->end() || !vals->is_array()) vals = emb->find("value");
  Vector out;
  if (vals != emb->end() && vals->is_array()) {
    out.reserve(vals->size());
    // An element that is not a number becomes 0 rather than being skipped, so the later ones keep
    // their positions.
    for (const auto& x : *vals) out.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
  }
  if (out.empty()) return Fail(fmt::format("unexpected Gemini response: {}", body));
  return out;
}

// Tries the prepared bodies in turn and returns the first usable vector. Any failure moves on to
// the next body, transport errors and refused keys included, and each attempt has its own 45
// second timeout. Only the last error is reported.
Task<Result<Vector>> GeminiProvider::embedOne(std::shared_ptr<net::CancelSignal> cancel, std::string text,
                                              std::string taskType) const {
  // The key goes in a header, never in the URL, where proxies and access logs keep it.
  std::string url = fmt::format("{}/v1beta/{}:embedContent", baseURL_, modelPath_);
  Json base = {{"model", modelPath_}, {"content", {{"parts", Json::array({{{"text", text}}})}}}};
  std::vector<std::string> bodies;
  if (!taskType.empty()) {
    Json withTask = base;
    withTask["taskType"] = taskType;
    bodies.push_back(WriteJson(withTask));
  }
  bodies.push_back(WriteJson(base));

  Error last("no attempt");
  for (auto& body : bodies) {
    // cancel and apiKey_ are copied, not moved, because a second attempt may need them.
    net::OutRequest req = post(url, std::move(body),
                               {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey_}},
                               kGeminiTimeout, cancel);
    auto res = co_await http_->Do(std::move(req));
    if (!res) {
      last = res.error();
      continue;
    }
    auto vec = parseGeminiEmbedResponse(res->status, res->body);
    if (!vec) {
      last = vec.error();
      continue;
    }
    co_return std::move(*vec);
  }
  // There is always at least one body, so "no attempt" has been replaced by a real error here.
  co_return Fail(last.Wrap("gemini embedding failed"));
}

Task<Result<std::vector<Vector>>> GeminiProvider::Embed(std::shared_ptr<net::CancelSignal> cancel,
                                                        std::vector<std::string> texts) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Texts go out one after another, each awaited before the next. A failure drops the vectors
  // already fetched, so a success has exactly one per text; an empty list succeeds without a
  // request.
  for (auto& t : texts) {
    std::string task = "RETRIEVAL_DOCUMENT";
    auto v = co_await embedOne(cancel, std::move(t), std::move(task));
    if (!v) co_return Fail(v.error());
    out.push_back(std::move(*v));
  }
  co_return out;
}

// ---- OpenAI ----

OpenAIProvider::OpenAIProvider(std::string apiKey, std::shared_ptr<net::HttpClient> http, std::string baseURL,
                               std::string model)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), http_(std::move(http)), baseURL_(std::move(baseURL)) {}

// Absent or null fields keep their defaults, index 0 and an empty vector, while a field of the
// wrong type fails the whole answer.
Result<std::vector<Vector>> parseOpenAIEmbedResponse(int status, std::string_view body) {
  if (status >= 400) return Fail(httpError(status, body));
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(JsonParseMessage(body));
  auto typeError = [](std::string_view kind, std::string_view field, std::string_view type) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field, type));
  };
  if (!doc.is_object()) return typeError(doc.type_name(), "openAIEmbedResponse", "openAIEmbedResponse");
  struct Entry {
    std::int64_t index = 0;
    Vector v;
  };
  std::vector<Entry> entries;
  auto data = doc.find("data");
  if (data != doc.end() && !data->is_null()) {
    if (!data->is_array()) return typeError(data->type_name(), "openAIEmbedResponse.data", "[]openAIEmbedding");
    for (const auto& e : *data) {
      Entry en;
      // A null entry still counts, as an empty vector with index 0.
      if (e.is_null()) {
        entries.push_back(std::move(en));
        continue;
      }
      if (!e.is_object()) return typeError(e.type_name(), "openAIEmbedResponse.data", "openAIEmbedding");
      if (auto ix = e.find("index"); ix != e.end() && !ix->is_null()) {
        // A value written as 1.0 is parsed as a float and is refused here.
        if (!ix->is_number_integer()) return typeError(ix->type_name(), "openAIEmbedding.index", "int");
        en.index = ix->get<std::int64_t>();
      }
      if (auto em = e.find("embedding"); em != e.end() && !em->is_null()) {
        if (!em->is_array()) return typeError(em->type_name(), "openAIEmbedding.embedding", "[]float64");
        en.v.reserve(em->size());
        for (const auto& x : *em) {
          if (!x.is_number() && !x.is_null()) return typeError(x.type_name(), "openAIEmbedding.embedding", "float64");
          en.v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
        }
      }
      entries.push_back(std::move(en));
    }
  }
  // Also reached when "data" is absent or null.
  if (entries.empty()) return Fail(fmt::format("unexpected OpenAI response: {}", body));
  // Restores the order given by index: entries arriving as 2, 0, 1 leave as 0, 1, 2. The sort is
  // stable so that entries with equal indexes, such as those without one, keep their order of
  // arrival.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::vector<Vector> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.v));
  return out;
}

// There is no second attempt here, and a transport error is returned without a prefix.
Task<Result<std::vector<Vector>>> OpenAIProvider::Embed(std::shared_ptr<net::CancelSignal> cancel,
                                                        std::vector<std::string> texts) const {
  Json body = {{"model", "text-embedding-3-small"}, {"input", texts}, {"dimensions", 768}};
  net::OutRequest req = post(baseURL_ + "/v1/embeddings", WriteJson(body),
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}},
                             kOpenAITimeout, std::move(cancel));
  auto res = co_await http_->Do(std::move(req));
  if (!res) co_return Fail(res.error());
  co_return parseOpenAIEmbedResponse(res->status, res->body);
}

// ---- choice and query ----

std::shared_ptr<EmbeddingProvider> ResolveEmbeddingProvider(std::string_view preferred, const std::string& geminiKey,
                                                            const std::string& openAIKey,
                                                            const EmbeddingEndpoints& ep) {
  // Lambdas, so that only the chosen provider is built.
  auto gemini = [&] { return std::make_shared<GeminiProvider>(geminiKey, ep.http, ep.geminiBaseURL); };
  auto openai = [&] { return std::make_shared<OpenAIProvider>(openAIKey, ep.http, ep.openAIBaseURL); };
  // Tested before any key, so "local" holds even when keys are set.
  if (preferred == "local") return nullptr;
  if (preferred == "gemini" && !geminiKey.empty()) return gemini();
  if (preferred == "openai" && !openAIKey.empty()) return openai();
  // Reached for an empty or unknown name, and for a named provider without a key: "openai" with
  // only a Gemini key set gives Gemini.
  if (!geminiKey.empty()) return gemini();
  if (!openAIKey.empty()) return openai();
  return nullptr;
}

Task<Result<Vector>> EmbedSearchQuery(std::shared_ptr<net::CancelSignal> cancel,
                                      std::shared_ptr<const EmbeddingProvider> provider, std::string query) {
  // The task type can only be passed to embedOne, which the common interface lacks, hence the
  // cast.
  if (auto* g = dynamic_cast<const GeminiProvider*>(provider.get())) {
    std::string task = "RETRIEVAL_QUERY";
    auto v = co_await g->embedOne(std::move(cancel), std::move(query), std::move(task));
    co_return v;
  }
  std::vector<std::string> one{std::move(query)};
  auto vs = co_await provider->Embed(std::move(cancel), std::move(one));
  if (!vs) co_return Fail(vs.error());
  // Guards front() below. The vector itself can still be empty, since parseOpenAIEmbedResponse
  // accepts a null embedding; RankByIntent tests for that.
  if (vs->empty()) co_return Fail("empty embedding response");
  co_return std::move(vs->front());
}

}  // namespace tw::ai
