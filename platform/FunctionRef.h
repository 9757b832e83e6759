// A reference to a callable, for a call that may or may not use it: it
// costs two words and no allocation, and the callable must outlive the call
// it is passed to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace plat {

template <class Signature>
class TFunctionRef;

template <class R, class... Args>
class TFunctionRef<R(Args...)> {
 public:
  TFunctionRef() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TFunctionRef> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  TFunctionRef(F&& f)  // NOLINT: implicit, as a function parameter takes any callable
      : FObject(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        FCall([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  explicit operator bool() const { return FCall != nullptr; }
  R operator()(Args... args) const { return FCall(FObject, std::forward<Args>(args)...); }

 private:
  void* FObject = nullptr;
  R (*FCall)(void*, Args...) = nullptr;
};

}  // namespace plat
