// Shared basics of the vorn kernel: the pybind11 alias and the hash-map type used by caches.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

namespace py = pybind11;

// Hash maps keyed by pointers and identities. One alias, so the map type is chosen in one place.
template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using HashMap = std::unordered_map<K, V, H, E>;
template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using HashSet = std::unordered_set<K, H, E>;

// A non-owning reference to a callable: cheaper than std::function, never outlives the call.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : m_obj(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        m_call([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return m_call(m_obj, std::forward<A>(a)...); }

 private:
  void* m_obj;
  R (*m_call)(void*, A...);
};

}  // namespace vorn
