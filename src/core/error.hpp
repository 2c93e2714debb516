// Errors are values. An Error carries its whole text chain ("step: cause") and the
// identities of the fixed errors it wraps, so callers can recognise a cause by identity.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// A fixed error value recognised by identity (compare addresses, never texts).
// httpStatus: the answer's status when an error carrying this identity reaches a
// client (0: none of its own).
struct ErrorIdentity {
  constexpr ErrorIdentity(std::string_view t, int status = 0) : text(t), httpStatus(status) {}  // NOLINT
  std::string_view text;
  int httpStatus;
};

// Extra structured data an error may carry (for example a PostgREST status and code).
// Found anywhere in the chain with Error::Detail<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The fixed error itself.
  Error(const ErrorIdentity& id) : text_(id.text), ids_{&id} {}  // NOLINT: implicit by design
  Error(const ErrorIdentity& id, std::string text) : text_(std::move(text)), ids_{&id} {}

  const std::string& text() const noexcept { return text_; }

  // "phrase: cause", keeping the cause's identities and details.
  Error Wrap(std::string_view phrase) const;
  // Adds an identity to this error (like a typed error that wraps a cause).
  Error Mark(const ErrorIdentity& id) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> d) const;

  bool Is(const ErrorIdentity& id) const noexcept;
  // The status of the first identity in the chain that has one; fallback otherwise.
  int HttpStatus(int fallback) const noexcept;
  template <class T>
  const T* Detail() const noexcept {
    for (const auto& d : details_)
      if (auto p = dynamic_cast<const T*>(d.get())) return p;
    return nullptr;
  }

 private:
  std::string text_;
  std::vector<const ErrorIdentity*> ids_;
  std::vector<std::shared_ptr<const ErrorDetail>> details_;
};

inline bool is(const Error& e, const ErrorIdentity& id) noexcept { return e.Is(id); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorIdentity& id) { return std::unexpected(Error(id)); }

}  // namespace tw
