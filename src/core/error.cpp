/*
 * Implements Error's copy-and-extend operations: each returns a changed copy and leaves the
 * original as it was, so one cause can be wrapped several ways.
 */
#include "core/error.hpp"

#include <algorithm>

namespace tw {

Error Error::Wrap(std::string_view phrase) const {
  Error out = *this;
  std::string t;
  t.reserve(phrase.size() + 2 + text_.size());
  t.append(phrase).append(": ").append(text_);
  out.text_ = std::move(t);
  return out;
}

Error Error::Mark(const ErrorIdentity& id) const {
  Error out = *this;
  out.ids_.push_back(&id);
  return out;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> d) const {
  Error out = *this;
  out.details_.push_back(std::move(d));
  return out;
}

bool Error::Is(const ErrorIdentity& id) const noexcept {
  return std::find(ids_.begin(), ids_.end(), &id) != ids_.end();
}

int Error::HttpStatus(int fallback) const noexcept {
  // Mark appends, so the cause's own status wins over one added later.
  for (const auto* id : ids_)
    if (id->httpStatus != 0) return id->httpStatus;
  return fallback;
}

}  // namespace tw
