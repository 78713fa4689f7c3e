// Shared basics of the vorn kernel: the pybind11 alias, the hash spreader and FunctionRef.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn {

namespace py = pybind11;

// 2^64 divided by the golden ratio, odd: multiplying by it spreads a key's bits towards the top
// (Fibonacci hashing).
inline constexpr std::uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15u;

// Spreads a hash computed elsewhere (Python's, often the value itself for small integers) over
// all bits, as an open-addressing map needs: the two halves of its 128-bit product with an odd
// constant, folded. Deterministic (Python's own hash of strings is the randomized part).
inline std::size_t spread_hash(std::uint64_t h) noexcept {
  __extension__ using U128 = unsigned __int128;
  const U128 m = static_cast<U128>(h) * kFibonacciMultiplier;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64));
}

// A non-owning reference to a callable: cheaper than std::function, never outlives the call.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : m_obj(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), m_call([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return m_call(m_obj, std::forward<A>(a)...); }

 private:
  void* m_obj;
  R (*m_call)(void*, A...);
};

}  // namespace vorn
