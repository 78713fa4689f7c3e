// Giving a temporary object its identity when another object with that identity may exist.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include "engine/detail/cache_tables.hpp"

#include <vector>

namespace vorn {

namespace {

// Every node of an object cache, plain ones first.
std::vector<BasicNode*> nodes_of(const ObjectCache& oc) {
  std::vector<BasicNode*> out;
  out.reserve(oc.nodes().size());
  for (const auto& [trait, node] : oc.nodes()) out.push_back(node);
  for (const auto& [trait, inner] : oc.arg_nodes()) {
    for (const auto& [key, node] : *inner) out.push_back(node.get());
  }
  return out;
}

// An object cache is about to be destroyed: none of its nodes may have a getter running, since the
// evaluator writes the result into the node after the getter returns. Raises the guard error.
void refuse_while_computing(const ObjectCache* oc) {
  if (oc == nullptr) return;
  for (BasicNode* node : nodes_of(*oc)) node->throw_if_getter_guarded();
}

// Drops the temporary object cache of `obj` in `cache`: its values belong to nobody once the object
// stands for another identity, and an entry left behind would be found by the next temporary object
// that happens to live at the same address.
void drop_temporary_values(BTraitable& obj, XCache* cache) {
  if (cache == nullptr || obj.tid().is_valid()) return;
  refuse_while_computing(cache->find_object_cache(obj.tid()));
  cache->remove_temp_object_cache(obj.tid());
}

// A temporary object has entries in its origin cache and, when it was used through a processor of
// a cache below the origin, there too. This is the second one, or null.
XCache* working_cache(const BTraitableProcessor& p, const XCache* origin) {
  XCache* cache = p.cache();
  return cache != origin ? cache : nullptr;
}

// The object takes the value and a new origin: it now stands for the identity.
void adopt_identity(BTraitable& obj, const py::object& value, XCache* origin) {
  obj.set_id_value(value);
  obj.set_origin_cache(origin);
}

// Removes the existing instance of `identity` from `origin`, after carrying its revision over to
// `obj`. Everything computed from any of its values, set or computed, is invalidated first: the
// instance that takes its place may hold other values, and a consumer still linked to a destroyed
// node would otherwise keep its stale result.
void replace_existing(BTraitableProcessor& p, BTraitable& obj, const py::object& identity, XCache* origin) {
  BTraitable existing(*obj.my_class(), identity);
  existing.origin_cache();  // the existing instance must be usable from here
  refuse_while_computing(origin->find_object_cache(existing.tid()));
  existing.clear_lazy_load_flags(LazyLoad::ALL);
  obj.set_revision(existing.get_revision());
  for (auto item : obj.my_class()->trait_dir()) {
    const BTrait& trait = item.second.cast<const BTrait&>();
    if (p.is_set(existing, trait)) p.invalidate_value(existing, trait);
  }
  if (const ObjectCache* oc = origin->find_object_cache(existing.tid())) {
    for (BasicNode* node : nodes_of(*oc)) node->invalidate();
  }
  origin->remove_object_cache(existing.tid(), true);
}

}  // namespace

py::object BTraitableProcessor::share_object(BTraitable& obj, bool accept, bool replace) {
  if (accept && replace) throw value_error("Cannot use both accept_existing and replace_existing");
  if (obj.tid().is_valid()) return PyLinkage::RC_TRUE();
  py::str value = obj.endogenous_id();
  py::object identity = PyLinkage::traitable_id(value, obj.tid().coll_name());
  TID tid(obj.my_class(), identity);
  XCache* origin = obj.origin_cache();
  XCache* existing = origin->find_origin_cache(tid);
  const bool replaceable = existing && any(existing->lazy_load_flags(tid) & XCache::REPLACE_EXISTING);
  XCache* working = working_cache(*this, origin);
  if (existing && !replaceable && accept) {
    drop_temporary_values(obj, origin);
    drop_temporary_values(obj, working);
    adopt_identity(obj, value, existing);
    return PyLinkage::RC_TRUE();
  }
  if (existing && !replaceable && !replace) {
    BRC rc;
    rc.add_error(value);
    return rc();
  }
  if (existing) {
    if (existing != origin) throw value_error("Cannot only replace the existing instance in origin cache");
    replace_existing(*this, obj, identity, origin);
  }
  // The object may never have been used through its origin cache (its values were set through a
  // cache below it): it still gets its permanent entry there. Its entry in that cache below becomes
  // permanent too, so the values set through it stay with the object, unless that cache already
  // holds an instance of the identity; then the entry is dropped.
  origin->object_cache_entry(obj.tid());
  ObjectCache* below = working ? working->find_object_cache(obj.tid()) : nullptr;
  const bool below_taken = below != nullptr && working->find_object_cache(tid) != nullptr;
  if (below_taken) refuse_while_computing(below);
  adopt_identity(obj, value, origin);
  origin->make_permanent(obj.tid());
  if (below_taken) working->remove_temp_object_cache(obj.tid());
  if (below != nullptr && !below_taken) working->make_permanent(obj.tid());
  if ((accept || replace) && obj.my_class()->may_exist_in_store() && obj.get_revision().cast<std::int32_t>() == 0) {
    LazyLoad flags = XCache::LOAD_REQUIRED | recorded_mode(m_flags & DEBUG);
    if (replace) flags |= XCache::LOAD_REV_ONLY;
    obj.set_lazy_load_flags(flags);
  }
  return PyLinkage::RC_TRUE();
}

bool BTraitableProcessor::accept_existing(BTraitable& obj) {
  py::object value = obj.tid().is_valid() ? py::object(obj.id_value()) : py::object(obj.endogenous_id());
  py::object identity = PyLinkage::traitable_id(value, obj.tid().coll_name());
  TID tid(obj.my_class(), identity);
  XCache* origin = obj.origin_cache();
  XCache* existing = origin->find_origin_cache(tid);
  if (existing == nullptr) {
    if (!obj.my_class()->instance_in_store(tid)) return false;
    drop_temporary_values(obj, origin);
    drop_temporary_values(obj, working_cache(*this, origin));
    adopt_identity(obj, value, origin);
    obj.set_lazy_load_flags(XCache::LOAD_REQUIRED | XCache::MUST_EXIST_IN_STORE | recorded_mode(m_flags & DEBUG));
    return true;
  }
  if (any(existing->lazy_load_flags(tid) & XCache::MUST_EXIST_IN_STORE) && !obj.my_class()->instance_in_store(tid)) {
    existing->set_lazy_load_flags(tid, XCache::REPLACE_EXISTING);
    return false;
  }
  drop_temporary_values(obj, origin);
  drop_temporary_values(obj, working_cache(*this, origin));
  adopt_identity(obj, value, existing);
  return true;
}

}  // namespace vorn
