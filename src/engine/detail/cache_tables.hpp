// The hash tables behind ObjectCache and XCache: internal, so that the public cache header names
// no map type of the library behind them.
#pragma once

#include <vorn/cache.hpp>
#include <vorn/tid.hpp>

#include "linkage/detail/hash_map.hpp"

#include <memory>

namespace vorn {

// The nodes of one trait read with arguments, by argument tuple.
using ArgNodeMap = HashMap<ArgsKey, OwnedNode, ArgsKeyHash>;

struct ObjectCache::ArgNodeMaps : HashMap<const BTrait*, std::unique_ptr<ArgNodeMap>> {};

struct XCache::Tables {
  HashMap<const BTraitableClass*, py::object> ids_by_class;
  // Keys share their identity object with the objects' own TIDs: found by that object first.
  HashMap<TID, HeldObjectCache, TIDHash, TIDSameObject> permanent;
  HashMap<const TID*, HeldObjectCache> temporary;
};

}  // namespace vorn
