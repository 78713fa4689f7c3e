// Shared basics of the vorn kernel: the pybind11 alias and the hash-map type used by caches.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

namespace py = pybind11;

// Hash maps keyed by pointers and identities. One alias, so the map type is chosen in one place.
template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using HashMap = std::unordered_map<K, V, H, E>;
template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using HashSet = std::unordered_set<K, H, E>;

}  // namespace vorn
