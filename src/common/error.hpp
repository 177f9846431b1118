#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

// An error value: the text that callers see, plus the error it wraps (if any).
// A wrapped error's text is "context: cause" and the cause stays reachable.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: <cause text>", keeping the cause.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when it wraps nothing).
  const Error& Root() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace common
