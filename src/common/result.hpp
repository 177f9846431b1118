#pragma once

#include <expected>
#include <string>

#include "common/error.hpp"

namespace common {

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> FailWrapped(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

// The "%v" text of an outcome: "<nil>" for success, else the error's text.
inline std::string OutcomeText(const Status& status) { return status ? "<nil>" : status.error().Text(); }

}  // namespace common
