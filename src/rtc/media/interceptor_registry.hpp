#pragma once

#include <memory>
#include <vector>

#include "common/result.hpp"
#include "rtc/media/interceptor.hpp"
#include "rtc/media/interceptor_chain.hpp"

namespace rtc::media {

// The interceptor factories of a stack, in the order their interceptors form each connection's
// chain. Filled while the stack is configured; not synchronised.
class InterceptorRegistry {
 public:
  void Add(std::shared_ptr<const InterceptorFactory> factory) { factories_.push_back(std::move(factory)); }
  const std::vector<std::shared_ptr<const InterceptorFactory>>& Factories() const { return factories_; }

  // A new chain for one connection: one interceptor per factory, in registry order.
  common::Result<InterceptorChain> Build() const;

 private:
  std::vector<std::shared_ptr<const InterceptorFactory>> factories_;
};

}  // namespace rtc::media
