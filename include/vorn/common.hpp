// Shared basics of the vorn kernel: the pybind11 alias and the hash-map type used by caches.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn {

namespace py = pybind11;

// Hash maps keyed by pointers and identities. One alias, so the map type is chosen in one place:
// an open-addressing map, measured faster and smaller than std::unordered_map on the kernel's
// shapes (bench/hash_maps). Entries move when the table grows: never keep a pointer or reference
// to an entry across an insertion, and never insert or erase while iterating.
template <class K, class V, class H = absl::Hash<K>, class E = std::equal_to<K>>
using HashMap = absl::flat_hash_map<K, V, H, E>;
template <class K, class H = absl::Hash<K>, class E = std::equal_to<K>>
using HashSet = absl::flat_hash_set<K, H, E>;

// Spreads a hash computed elsewhere (Python's, often the value itself for small integers) over
// all bits, as the open-addressing map needs.
inline std::size_t spread_hash(std::uint64_t h) noexcept { return absl::Hash<std::uint64_t>{}(h); }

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
