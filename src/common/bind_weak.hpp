#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace common {

// A callback that does not own `target`: each call runs fn(*target, args...) while the target is
// alive, holding it only for that call, and does nothing once it is gone. For every handler that
// is stored by something the target itself owns, or that must not keep the target alive.
template <typename T, typename Fn>
auto BindWeak(std::weak_ptr<T> target, Fn fn) {
  return [target = std::move(target), fn = std::move(fn)](auto&&... args) mutable {
    if (const std::shared_ptr<T> locked = target.lock()) {
      std::invoke(fn, *locked, std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace common
