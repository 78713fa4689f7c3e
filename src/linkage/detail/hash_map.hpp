// The kernel's hash maps: one alias, so that the map type is chosen in one place. Internal: no
// public header names these types, so modules built on the kernel never depend on the library
// behind them.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>

namespace vorn {

// Hash maps keyed by pointers and identities: an open-addressing map, measured faster and smaller
// than std::unordered_map on the kernel's shapes (bench/hash_maps). Entries move when the table
// grows: never keep a pointer or reference to an entry across an insertion, and never insert or
// erase while iterating.
template <class K, class V, class H = absl::Hash<K>, class E = std::equal_to<K>>
using HashMap = absl::flat_hash_map<K, V, H, E>;
template <class K, class H = absl::Hash<K>, class E = std::equal_to<K>>
using HashSet = absl::flat_hash_set<K, H, E>;

}  // namespace vorn
