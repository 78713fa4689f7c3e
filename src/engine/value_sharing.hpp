// The bookkeeping of a scenario cache that shares its ancestors' values (see XCache::
// enable_value_sharing): the keys it changes and the ancestor nodes computed from them.
#pragma once

#include <vorn/cache.hpp>
#include <vorn/common.hpp>
#include <vorn/tid.hpp>

#include "linkage/detail/hash_map.hpp"

#include <array>
#include <cstdint>

namespace vorn {

class BasicNode;
class BTrait;

// A value set or hidden in the scenario: object, trait and arguments (empty without).
struct OverrideKey {
  TID tid;
  const BTrait* trait;
  py::object args;
  std::size_t hash;
};

struct OverrideKeyHash {
  std::size_t operator()(const OverrideKey& k) const noexcept { return k.hash; }
};

struct OverrideKeyEq {
  bool operator()(const OverrideKey& a, const OverrideKey& b) const;
};

// The ancestors' nodes a scenario must not share, with a filter of one bit per hash slot in
// front: most nodes a read asks about are not among them, and a clear bit says so without a probe
// of the set. Whoever changes the set through nodes() calls refilter() afterwards.
class TaintedNodes {
 public:
  bool contains(const BasicNode* node) const noexcept {
    const std::size_t b = bit(node);
    return ((m_filter[b / 64] >> (b % 64)) & 1u) != 0 && m_nodes.contains(node);
  }
  HashSet<const BasicNode*>& nodes() noexcept { return m_nodes; }
  void refilter() noexcept {
    m_filter.fill(0);
    for (const BasicNode* node : m_nodes) {
      const std::size_t b = bit(node);
      m_filter[b / 64] |= std::uint64_t{1} << (b % 64);
    }
  }

 private:
  static constexpr unsigned kBitsLog2 = 12;  // 4,096 bits: 512 bytes
  static std::size_t bit(const BasicNode* node) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) * kFibonacciMultiplier) >>
                                    (64 - kBitsLog2));
  }
  std::array<std::uint64_t, (std::size_t{1} << kBitsLog2) / 64> m_filter{};
  HashSet<const BasicNode*> m_nodes;
};

// The keys a cache that does not share held unset (valid, or invalid and so computed by its
// getter) when the same key was set or invalidated above it: that cache keeps its value, a fresh
// computation below would see the change. A scenario below takes none of their nodes, nor any
// node computed from them.
struct DivergedValues {
  HashSet<OverrideKey, OverrideKeyHash, OverrideKeyEq> keys;
  // The cache's nodes of `keys` (those not set there since) and their consumers, transitively;
  // built for the cache's structure stamp `stamp` (0: to be built).
  TaintedNodes nodes;
  std::uint64_t stamp = 0;
};

struct ValueSharing {
  std::uint32_t tag = 0;
  HashSet<OverrideKey, OverrideKeyHash, OverrideKeyEq> overrides;
  // The ancestors' nodes computed, directly or not, from a key in `overrides`: never shared.
  // Rebuilt when an ancestor's nodes or links changed since `tainted_stamp`.
  TaintedNodes tainted;
  std::uint64_t tainted_stamp = 0;
  bool tainted_fresh = false;
  // The structure clock when `tainted` was last found fresh: while the clock stays there, no
  // ancestor's nodes or links changed, and the ancestors need not be asked again.
  std::uint64_t fresh_at_clock = 0;
  // The cache whose ancestors were last found to hold no object cache at all (nothing can be
  // set there), and the structure clock then: every new object cache moves the clock.
  const XCache* bare_above = nullptr;
  std::uint64_t bare_at_clock = 0;
};

}  // namespace vorn
