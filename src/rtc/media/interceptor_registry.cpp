#include "rtc/media/interceptor_registry.hpp"

namespace rtc::media {

common::Result<InterceptorChain> InterceptorRegistry::Build() const {
  std::vector<std::unique_ptr<Interceptor>> interceptors;
  interceptors.reserve(factories_.size());
  for (const auto& factory : factories_) {
    auto interceptor = factory->NewInterceptor();
    if (!interceptor) return common::FailWrapped(factory->Name(), std::move(interceptor.error()));
    interceptors.push_back(std::move(*interceptor));
  }
  return InterceptorChain(std::move(interceptors));
}

}  // namespace rtc::media
