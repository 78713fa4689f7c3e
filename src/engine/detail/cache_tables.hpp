// The hash tables behind ObjectCache and XCache: internal, so that the public cache header names
// no map type of the library behind them.
#pragma once

#include <vorn/cache.hpp>
#include <vorn/tid.hpp>

#include "linkage/detail/hash_map.hpp"

#include <memory>
#include <vector>

namespace vorn {

// The nodes of one trait read with arguments, by argument tuple.
using ArgNodeMap = HashMap<ArgsKey, OwnedNode, ArgsKeyHash>;

struct ObjectCache::ArgNodeMaps : HashMap<const BTrait*, std::unique_ptr<ArgNodeMap>> {};

// The ids of one class's permanent object caches in a cache: a Python set, and the ids added since
// it was last read, kept aside (adding an id to the set hashes it, which may run Python code: a
// scenario making object caches does not pay for a set nobody reads).
struct ClassIds {
  py::object set;  // null until first read
  std::vector<py::object> pending;
};

struct XCache::Tables {
  HashMap<const BTraitableClass*, ClassIds> ids_by_class;
  // Keys share their identity object with the objects' own TIDs: found by that object first.
  HashMap<TID, HeldObjectCache, TIDHash, TIDSameObject> permanent;
  HashMap<const TID*, HeldObjectCache> temporary;
};

}  // namespace vorn
