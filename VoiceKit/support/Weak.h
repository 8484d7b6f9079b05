#pragma once

#include <memory>
#include <utility>

namespace qv {

// Wraps `fn` so that it runs only while `owner` is alive: the callback gets
// the owner first, then its own arguments. Every callback handed to a
// collaborator is built this way, so a controller that is gone is never called.
template <class T, class F>
auto guarded(const std::shared_ptr<T>& owner, F fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)](auto&&... args) mutable {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}
template <class T, class F>
auto guarded(std::weak_ptr<T> weak, F fn) {
  return [weak = std::move(weak), fn = std::move(fn)](auto&&... args) mutable {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace qv
