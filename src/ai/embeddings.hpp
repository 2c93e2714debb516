// Dense text embeddings from Google Gemini or OpenAI behind one interface, the
// choice of provider per request, and the query embedding used for search.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"
#include "net/http_client.hpp"

namespace tw::ai {

using Vector = std::vector<float>;

inline constexpr ErrorIdentity ErrNoEmbeddingProvider{
    "No embedding provider available. Set GEMINI_API_KEY or OPENAI_API_KEY."};

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  // One vector per text, in order (the count is the caller's to check). The
  // provider must outlive the returned task; the arguments are owned by it.
  virtual Task<Result<std::vector<Vector>>> Embed(std::shared_ptr<net::CancelSignal> cancel,
                                                  std::vector<std::string> texts) const = 0;
  virtual std::string Model() const = 0;
  virtual std::string Name() const = 0;
};

// Where the providers send their requests.
struct EmbeddingEndpoints {
  std::shared_ptr<net::HttpClient> http;
  std::string geminiBaseURL = "https://generativelanguage.googleapis.com";
  std::string openAIBaseURL = "https://api.openai.com";
};

inline constexpr std::chrono::seconds kGeminiTimeout{45};
inline constexpr std::chrono::seconds kOpenAITimeout{60};

class GeminiProvider final : public EmbeddingProvider {
 public:
  GeminiProvider(std::string apiKey, std::shared_ptr<net::HttpClient> http, std::string baseURL,
                 std::string model = "gemini-embedding-001");
  // One request per text, task type RETRIEVAL_DOCUMENT; the first failure ends the call.
  Task<Result<std::vector<Vector>>> Embed(std::shared_ptr<net::CancelSignal> cancel,
                                          std::vector<std::string> texts) const override;
  std::string Model() const override { return model_; }
  std::string Name() const override { return "gemini"; }

  // One text. With a task type the first attempt carries it and a second one
  // goes without it (some models refuse the field).
  Task<Result<Vector>> embedOne(std::shared_ptr<net::CancelSignal> cancel, std::string text,
                                std::string taskType) const;
  const std::string& modelPath() const { return modelPath_; }

 private:
  std::string apiKey_;
  std::string model_;
  std::string modelPath_;
  std::shared_ptr<net::HttpClient> http_;
  std::string baseURL_;
};

class OpenAIProvider final : public EmbeddingProvider {
 public:
  OpenAIProvider(std::string apiKey, std::shared_ptr<net::HttpClient> http, std::string baseURL,
                 std::string model = "text-embedding-3-small");
  // One request for all texts, 768 dimensions.
  Task<Result<std::vector<Vector>>> Embed(std::shared_ptr<net::CancelSignal> cancel,
                                          std::vector<std::string> texts) const override;
  std::string Model() const override { return model_; }
  std::string Name() const override { return "openai"; }

 private:
  std::string apiKey_;
  std::string model_;
  std::shared_ptr<net::HttpClient> http_;
  std::string baseURL_;
};

// "local" gives none; a named provider with its key wins; otherwise Gemini when
// its key is set, else OpenAI, else none. Keys are used as given. A new provider
// on every call.
std::shared_ptr<EmbeddingProvider> ResolveEmbeddingProvider(std::string_view preferred, const std::string& geminiKey,
                                                            const std::string& openAIKey,
                                                            const EmbeddingEndpoints& endpoints);

// The vector of a search query (Gemini: task type RETRIEVAL_QUERY).
Task<Result<Vector>> EmbedSearchQuery(std::shared_ptr<net::CancelSignal> cancel,
                                      std::shared_ptr<const EmbeddingProvider> provider, std::string query);

// Answer readers, exposed for tests.
Result<Vector> parseGeminiEmbedResponse(int status, std::string_view body);
Result<std::vector<Vector>> parseOpenAIEmbedResponse(int status, std::string_view body);

// A vector as JSON array text, each element in the shortest form of a 32-bit float.
std::string VectorJSON(const Vector& v);
// Several vectors as one JSON array of arrays.
std::string VectorsJSON(const std::vector<Vector>& vs);

}  // namespace tw::ai
