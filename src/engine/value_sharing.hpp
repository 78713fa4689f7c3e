// The bookkeeping of a scenario cache that shares its ancestors' values (see XCache::
// enable_value_sharing): the keys it changes and the ancestor nodes computed from them.
#pragma once

#include <vorn/cache.hpp>
#include <vorn/common.hpp>
#include <vorn/tid.hpp>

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

struct ValueSharing {
  std::uint32_t tag = 0;
  HashSet<OverrideKey, OverrideKeyHash, OverrideKeyEq> overrides;
  // The ancestors' nodes computed, directly or not, from a key in `overrides`: never shared.
  // Rebuilt when an ancestor's nodes or links changed since `tainted_stamp`.
  HashSet<const BasicNode*> tainted;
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
