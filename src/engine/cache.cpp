// XCache and ObjectCache: object caches keyed by identity, nodes, parent walks, lazy-load flags.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include "engine/detail/cache_tables.hpp"
#include "engine/invalidation_walks.hpp"
#include "engine/value_sharing.hpp"

#include <algorithm>
#include <functional>

namespace vorn {

std::uint64_t XCache::s_next_generation = 0;
// The process-wide default root cache. It is never deleted: its nodes hold Python references,
// which must not be released after the interpreter is finalised.
XCache* XCache::s_default = new XCache(nullptr);

namespace {

// Every existing cache with its serial number.
HashMap<const XCache*, std::uint64_t>& live_caches() {
  static auto* live = new HashMap<const XCache*, std::uint64_t>();
  return *live;
}

std::uint64_t next_serial() noexcept {
  static std::uint64_t serial = 0;
  return ++serial;
}

}  // namespace

// ---- ArgsKey ----------------------------------------------------------------------------

ArgsKey::ArgsKey(const py::object& a) : args(a), hash(PyObject_Hash(a.ptr())) {
  if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
}

bool ArgsKey::operator==(const ArgsKey& other) const {
  int r = PyObject_RichCompareBool(args.ptr(), other.args.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---- NodeTable ----------------------------------------------------------------------------

// The entries are taken out before the nodes go: deleting a node releases Python objects, whose
// code may look this table up.
NodeTable::~NodeTable() {
  Entry* entries = data();
  const std::uint32_t size = m_size;
  const bool on_heap = m_cap != kInline;
  Entry kept[kInline];
  if (!on_heap) {
    std::copy(m_inline, m_inline + size, kept);
    entries = kept;
  }
  m_size = 0;
  m_cap = kInline;
  for (std::uint32_t i = 0; i < size; ++i) NodeDeleter{}(entries[i].node);
  if (on_heap) delete[] entries;
}

std::uint32_t NodeTable::lower_bound(const BTrait* trait) const noexcept {
  const Entry* e = data();
  std::uint32_t lo = 0, hi = m_size;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (std::less<const BTrait*>{}(e[mid].trait, trait)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

BasicNode* NodeTable::find(const BTrait* trait) const noexcept {
  const Entry* e = data();
  if (m_size <= kLinear) {
    for (std::uint32_t i = 0; i < m_size; ++i) {
      if (e[i].trait == trait) return e[i].node;
    }
    return nullptr;
  }
  const std::uint32_t i = lower_bound(trait);
  return i < m_size && e[i].trait == trait ? e[i].node : nullptr;
}

void NodeTable::grow() {
  const std::uint32_t cap = m_cap * 2;
  auto* heap = new Entry[cap];
  std::copy(data(), data() + m_size, heap);
  if (m_cap != kInline) delete[] m_heap;
  m_heap = heap;
  m_cap = cap;
}

BasicNode* NodeTable::insert(const BTrait* trait, OwnedNode node) {
  const std::uint32_t at = lower_bound(trait);
  if (at < m_size && data()[at].trait == trait) return data()[at].node;  // `node` is deleted
  if (m_size == m_cap) grow();
  Entry* e = data();
  std::copy_backward(e + at, e + m_size, e + m_size + 1);
  e[at] = {trait, node.release()};
  ++m_size;
  return e[at].node;
}

OwnedNode NodeTable::take(const BTrait* trait) noexcept {
  const std::uint32_t at = lower_bound(trait);
  Entry* e = data();
  if (at == m_size || e[at].trait != trait) return nullptr;
  OwnedNode node(e[at].node);
  std::copy(e + at + 1, e + m_size, e + at);
  --m_size;
  return node;
}

// ---- ObjectCache ----------------------------------------------------------------------------

const ObjectCache::ArgNodeMaps ObjectCache::s_no_arg_nodes;

const ObjectCache::ArgNodeMaps& ObjectCache::arg_nodes() const noexcept {
  return m_arg_nodes ? *m_arg_nodes : s_no_arg_nodes;
}

// The members delete the nodes (m_arg_nodes first); after the interpreter is finalised the argument
// tuples of the keys are only let go.
ObjectCache::~ObjectCache() {
  if (Py_IsInitialized() || !m_arg_nodes) return;
  for (auto& [trait, inner] : *m_arg_nodes) {
    for (auto& [key, node] : *inner) const_cast<ArgsKey&>(key).args.release();
  }
}

BasicNode* ObjectCache::find_node(const BTrait* trait) const { return m_nodes.find(trait); }

BasicNode* ObjectCache::find_node(const BTrait* trait, const py::object& args) const {
  if (!m_arg_nodes) return nullptr;
  auto outer = m_arg_nodes->find(trait);
  if (outer == m_arg_nodes->end()) return nullptr;
  auto it = outer->second->find(ArgsKey(args));
  return it == outer->second->end() ? nullptr : it->second.get();
}

BasicNode* ObjectCache::store_node(const BTrait* trait, OwnedNode node) {
  return m_nodes.insert(trait, std::move(node));
}

BasicNode* ObjectCache::store_node(const BTrait* trait, const py::object& args, OwnedNode node) {
  ArgsKey key(args);
  if (!m_arg_nodes) m_arg_nodes = std::make_unique<ArgNodeMaps>();
  auto& inner = (*m_arg_nodes)[trait];
  if (!inner) inner = std::make_unique<ArgNodeMap>();
  return inner->emplace(std::move(key), std::move(node)).first->second.get();
}

// The entry is taken out before the node goes: unlinking it may run Python code that looks here.
void ObjectCache::remove_node(const BTrait* trait) {
  BasicNode* found = m_nodes.find(trait);
  if (found == nullptr) return;
  found->throw_if_getter_guarded();  // its getter is running: the evaluator still uses it
  OwnedNode node = m_nodes.take(trait);
}

void ObjectCache::remove_node(const BTrait* trait, const py::object& args) {
  if (!m_arg_nodes) return;
  auto outer = m_arg_nodes->find(trait);
  if (outer == m_arg_nodes->end()) return;
  auto it = outer->second->find(ArgsKey(args));
  if (it == outer->second->end()) return;
  it->second->throw_if_getter_guarded();
  OwnedNode node = std::move(it->second);
  outer->second->erase(it);
}

void ObjectCache::throw_if_evaluating() const {
  for (const auto& [trait, node] : m_nodes) node->throw_if_getter_guarded();
  for (const auto& [trait, inner] : arg_nodes()) {
    for (const auto& [key, node] : *inner) node->throw_if_getter_guarded();
  }
}

// ---- XCache: lifetime ----------------------------------------------------------------------------

// A copy's views of its source's object caches: found like its own, never deleted by it.
struct XCache::ViewedObjectCaches {
  HashMap<TID, ObjectCache*, TIDHash, TIDSameObject> permanent;
  HashMap<const TID*, ObjectCache*> temporary;
};

XCache::XCache(XCache* parent)
    : m_parent(parent),
      m_generation(++s_next_generation),
      m_serial(next_serial()),
      m_tables(std::make_unique<Tables>()) {
  live_caches().emplace(this, m_serial);
  enter_ancestors_lists();
  touch();
}

XCache::XCache(const XCache& other)
    : m_parent(other.m_parent),
      m_generation(other.m_generation),
      m_serial(next_serial()),
      m_tables(std::make_unique<Tables>()),
      m_viewed(std::make_unique<ViewedObjectCaches>()),
      m_default_node_type(other.m_default_node_type) {
  // The id sets are copied: ids added or removed in the copy leave the source's sets as they are.
  for (const BTraitableClass* cls : other.id_classes()) {
    PyObject* copied = PySet_New(other.ids_of(cls).ptr());
    if (copied == nullptr) throw py::error_already_set();
    m_tables->ids_by_class[cls].set = py::reinterpret_steal<py::object>(copied);
  }
  m_viewed->permanent.reserve(other.permanent_count());
  other.for_each_permanent([&](const TID& tid, ObjectCache& oc) { m_viewed->permanent.emplace(tid, &oc); });
  m_viewed->temporary.reserve(other.temporary_count());
  for (const auto& [tid, oc] : other.m_tables->temporary) m_viewed->temporary.emplace(tid, oc.get());
  if (other.m_viewed) m_viewed->temporary.insert(other.m_viewed->temporary.begin(), other.m_viewed->temporary.end());
  if (other.m_diverged) {
    m_diverged = std::make_unique<DivergedValues>();
    m_diverged->keys = other.m_diverged->keys;
  }
  live_caches().emplace(this, m_serial);
  enter_ancestors_lists();
}

XCache::~XCache() {
  if (m_sharing) {
    forget_value_sharing();
  } else {
    leave_ancestors_lists(&XCache::m_plain_below);
  }
  live_caches().erase(this);
  destroy_contents();
}

// The tables are taken out before their object caches go: deleting nodes releases Python objects,
// whose code may look this cache up or add to it.
void XCache::destroy_contents() noexcept {
  auto permanent = std::move(m_tables->permanent);
  auto temporary = std::move(m_tables->temporary);
  m_tables->permanent.clear();
  m_tables->temporary.clear();
  m_viewed.reset();  // views only: their object caches belong to the source
  ++m_epoch;
  permanent.clear();
  temporary.clear();
  m_tables->ids_by_class.clear();
}

void XCache::reset() noexcept {
  m_generation = ++s_next_generation;  // objects made while the old contents go belong to the new
  destroy_contents();
  m_diverged.reset();
  touch();
}

void XCache::clear() {
  XCache* cache = s_default;
  // A UI callback runs in the middle of an invalidation walk that still holds nodes.
  if (invalidation_in_progress()) {
    throw runtime_error("XCache.clear() refused: values are being invalidated (called from a UI callback)");
  }
  // A getter running on the default cache (an on-graph default processor) still uses its node.
  for (const auto& [tid, oc] : cache->m_tables->permanent) oc->throw_if_evaluating();
  for (const auto& [tid, oc] : cache->m_tables->temporary) oc->throw_if_evaluating();
  cache->reset();
}

bool XCache::is_alive(const XCache* cache) noexcept { return live_caches().contains(cache); }

bool XCache::is_alive(const XCache* cache, std::uint64_t serial) noexcept {
  auto it = live_caches().find(cache);
  return it != live_caches().end() && it->second == serial;
}

std::string XCache::repr() const {
  return fmt::format("<XCache object at 0x{:x}>", reinterpret_cast<std::uintptr_t>(this));
}

// ---- XCache: object caches ----------------------------------------------------------------------------

// A temporary identity is never found among the permanent ones (its hash is its object's address,
// and equal values are compared only when both have one), so they are searched first: asking an
// identity whether it has a value calls Python.
ObjectCache* XCache::find_object_cache(const TID& tid) const {
  auto it = m_tables->permanent.find(tid);
  if (it != m_tables->permanent.end()) return it->second.get();
  if (!m_tables->temporary.empty() && !tid.is_valid()) {
    auto temp = m_tables->temporary.find(&tid);
    if (temp != m_tables->temporary.end()) return temp->second.get();
  }
  return m_viewed ? find_viewed(tid) : nullptr;
}

ObjectCache* XCache::find_viewed(const TID& tid) const noexcept {
  auto it = m_viewed->permanent.find(tid);
  if (it != m_viewed->permanent.end()) return it->second;
  if (m_viewed->temporary.empty() || tid.is_valid()) return nullptr;
  auto temp = m_viewed->temporary.find(&tid);
  return temp == m_viewed->temporary.end() ? nullptr : temp->second;
}

void XCache::for_each_permanent(FunctionRef<void(const TID&, ObjectCache&)> f) const {
  for (const auto& [tid, oc] : m_tables->permanent) f(tid, *oc);
  if (m_viewed) {
    for (const auto& [tid, oc] : m_viewed->permanent) f(tid, *oc);
  }
}

std::size_t XCache::permanent_count() const noexcept {
  return m_tables->permanent.size() + (m_viewed ? m_viewed->permanent.size() : 0);
}

std::size_t XCache::temporary_count() const noexcept {
  return m_tables->temporary.size() + (m_viewed ? m_viewed->temporary.size() : 0);
}

ObjectCache* XCache::_find_or_create_object_cache(const TID& tid, std::unique_ptr<ObjectCache> given) {
  if (ObjectCache* found = find_object_cache(tid)) return found;
  return add_object_cache(tid, tid.is_valid(), std::move(given));
}

ObjectCache* XCache::add_object_cache(const TID& tid, bool valid, std::unique_ptr<ObjectCache> given) {
  HeldObjectCache made = given ? std::move(given) : std::make_unique<ObjectCache>();
  ObjectCache* oc = made.get();
  if (valid) {
    _add_object_id(tid);
    m_tables->permanent.emplace(tid, std::move(made));
  } else {
    m_tables->temporary.emplace(&tid, std::move(made));
  }
  touch();  // a read hint naming an object cache at this address is out of date
  return oc;
}

ObjectCache* XCache::remembered_object_cache(const BTraitable& obj) const noexcept {
  const BTraitable::ObjectCacheMemo& memo = obj.object_cache_memo();
  const XCache* origin = obj.origin_pointer();
  if (memo.cache != this || memo.generation != m_generation || memo.epoch != m_epoch ||
      memo.origin_epoch != origin->m_epoch) {
    return nullptr;
  }
  if (memo.origin_object_cache != nullptr && any(memo.origin_object_cache->lazy_load_flags() & LOAD_REQUIRED)) {
    return nullptr;
  }
  return memo.object_cache;
}

ObjectCache* XCache::find_or_create_object_cache(const BTraitable& obj) {
  if (!is_descendent_of_origin(obj)) throw obj.runtime_error("not usable - origin cache is not reachable");
  // Fast path: the object's caches were looked up before and nothing was removed or moved since.
  if (ObjectCache* remembered = remembered_object_cache(obj)) return remembered;
  XCache* origin = obj.origin_pointer();
  // The object's cache in its origin, when the object remembers it from a read there: its flags
  // tell whether a load is due without a lookup in the origin (a scenario's first touch of it).
  const BTraitable::ObjectCacheMemo& memo = obj.object_cache_memo();
  ObjectCache* in_origin =
      memo.cache == origin && memo.generation == origin->m_generation && memo.epoch == origin->m_epoch
          ? memo.object_cache
          : nullptr;
  if (in_origin == nullptr || any(in_origin->lazy_load_flags() & LOAD_REQUIRED)) {
    const_cast<BTraitable&>(obj).lazy_load_if_needed();
    in_origin = nullptr;  // the load may have replaced it
  }
  const TID& tid = obj.tid();
  ObjectCache* oc = find_object_cache(tid);
  const bool valid = tid.is_valid();
  if (oc == nullptr) oc = add_object_cache(tid, valid, nullptr);
  if (obj.origin_pointer() == origin) {
    if (valid && in_origin == nullptr) in_origin = origin->find_object_cache(tid);
    if (!valid || in_origin != nullptr) {
      obj.remember_object_caches({this, m_generation, m_epoch, oc, origin->m_epoch, valid ? in_origin : nullptr});
    }
  }
  return oc;
}

ObjectCache* XCache::new_object_cache(const TID& tid) { return _find_or_create_object_cache(tid); }

XCache::HeldObjectCache XCache::remove_object_cache(const TID& tid, bool destroy) {
  auto it = m_tables->permanent.find(tid);
  if (it == m_tables->permanent.end()) {
    if (m_viewed) forget_viewed(tid, destroy);
    return nullptr;
  }
  if (destroy) it->second->throw_if_evaluating();
  HeldObjectCache oc = std::move(it->second);
  TID key = it->first;
  m_tables->permanent.erase(it);
  ++m_epoch;
  touch();
  _remove_object_id(key);
  if (destroy) oc.reset();
  return oc;
}

// A copy forgets its view of the source's object cache; the source keeps it.
void XCache::forget_viewed(const TID& tid, bool destroy) {
  auto it = m_viewed->permanent.find(tid);
  if (it == m_viewed->permanent.end()) return;
  if (destroy) it->second->throw_if_evaluating();
  TID key = it->first;
  m_viewed->permanent.erase(it);
  ++m_epoch;
  touch();
  _remove_object_id(key);
}

void XCache::remove_temp_object_cache(const TID& tid) {
  auto it = m_tables->temporary.find(&tid);
  if (it == m_tables->temporary.end()) {
    if (m_viewed && m_viewed->temporary.erase(&tid) != 0) {
      ++m_epoch;
      touch();
    }
    return;
  }
  HeldObjectCache oc = std::move(it->second);
  m_tables->temporary.erase(it);
  ++m_epoch;
  touch();
}

bool XCache::make_permanent(const TID& tid) {
  if (!tid.is_valid()) throw runtime_error("May not call this with a temp ID");
  if (m_tables->permanent.find(tid) != m_tables->permanent.end()) return false;
  auto it = m_tables->temporary.find(&tid);
  if (it == m_tables->temporary.end()) {
    if (m_viewed) return make_viewed_permanent(tid);
    throw runtime_error("Can't find this ID");
  }
  HeldObjectCache oc = std::move(it->second);
  // Move the object cache before anything that can call Python: it is then in exactly one table
  // whatever happens next.
  m_tables->temporary.erase(it);
  m_tables->permanent.emplace(tid, std::move(oc));
  ++m_epoch;
  _add_object_id(tid);
  return true;
}

bool XCache::make_viewed_permanent(const TID& tid) {
  if (m_viewed->permanent.find(tid) != m_viewed->permanent.end()) return false;
  auto it = m_viewed->temporary.find(&tid);
  if (it == m_viewed->temporary.end()) throw runtime_error("Can't find this ID");
  ObjectCache* oc = it->second;
  m_viewed->temporary.erase(it);
  m_viewed->permanent.emplace(tid, oc);
  ++m_epoch;
  _add_object_id(tid);
  return true;
}

void XCache::_add_object_id(const TID& tid) { m_tables->ids_by_class[tid.cls()].pending.push_back(tid.id_ref()); }

void XCache::_remove_object_id(const TID& tid) {
  if (!m_tables->ids_by_class.contains(tid.cls())) return;
  ids_of(tid.cls()).attr("discard")(tid.id_ref());
}

std::vector<const BTraitableClass*> XCache::id_classes() const {
  std::vector<const BTraitableClass*> classes;
  classes.reserve(m_tables->ids_by_class.size());
  for (const auto& [cls, ids] : m_tables->ids_by_class) classes.push_back(cls);
  return classes;
}

py::object XCache::ids_of(const BTraitableClass* cls) const {
  auto it = m_tables->ids_by_class.find(cls);
  if (it == m_tables->ids_by_class.end()) return py::set();
  if (!it->second.set) it->second.set = py::set();
  py::object set = it->second.set;
  std::vector<py::object> pending = std::move(it->second.pending);
  it->second.pending.clear();
  // Hashing an id may run Python code that adds object caches (and moves the table's entries):
  // the entry is not held meanwhile, and what is not added yet goes back if a hash raises.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (PySet_Add(set.ptr(), pending[i].ptr()) == 0) continue;
    auto& back = m_tables->ids_by_class[cls].pending;
    back.insert(back.end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(i)),
                std::make_move_iterator(pending.end()));
    throw py::error_already_set();
  }
  return set;
}

py::set XCache::object_ids_by_class(const BTraitableClass& cls) const {
  py::set out;
  for (const XCache* c = this; c != nullptr; c = c->m_parent) {
    if (c->m_tables->ids_by_class.contains(&cls)) out.attr("update")(c->ids_of(&cls));
  }
  return out;
}

// ---- XCache: nodes ----------------------------------------------------------------------------

BasicNode* XCache::find_node(const TID& tid, const BTrait* trait) const {
  ObjectCache* oc = find_object_cache(tid);
  return oc ? oc->find_node(trait) : nullptr;
}

BasicNode* XCache::find_node(const TID& tid, const BTrait* trait, const py::object& args) const {
  ObjectCache* oc = find_object_cache(tid);
  return oc ? oc->find_node(trait, args) : nullptr;
}

template <class Lookup>
BasicNode* XCache::import_from_parents(const TID& tid, BasicNode* node, Lookup&& lookup) const {
  for (const XCache* c = m_parent; c != nullptr; c = c->m_parent) {
    ObjectCache* oc = c->find_object_cache(tid);
    BasicNode* found = oc ? lookup(*oc) : nullptr;
    if (found == nullptr || found->is_valid_and_not_set()) continue;
    if (found->is_set()) node->set_imported(found->value());
    break;  // a set node was imported, or an invalid node stops the walk
  }
  return node;
}

BasicNode* XCache::find_or_create_node(const BTraitable& obj, const BTrait& trait, NodeKind type,
                                       bool look_in_parents) {
  ObjectCache* oc = find_or_create_object_cache(obj);
  if (BasicNode* found = oc->find_node(&trait)) return found;
  BasicNode* node = oc->store_node(&trait, trait.create_node(type));
  touch();
  if (!look_in_parents) return node;
  return import_from_parents(obj.tid(), node, [&](ObjectCache& c) { return c.find_node(&trait); });
}

BasicNode* XCache::find_or_create_node(const BTraitable& obj, const BTrait& trait, NodeKind type,
                                       const py::object& args, bool look_in_parents) {
  ObjectCache* oc = find_or_create_object_cache(obj);
  if (BasicNode* found = oc->find_node(&trait, args)) return found;
  BasicNode* node = oc->store_node(&trait, args, trait.create_node(type));
  touch();
  if (!look_in_parents) return node;
  return import_from_parents(obj.tid(), node, [&](ObjectCache& c) { return c.find_node(&trait, args); });
}

namespace {
template <class Lookup>
BasicNode* first_set_or_invalid(const XCache* start, const TID& tid, Lookup&& lookup) {
  for (const XCache* c = start; c != nullptr; c = c->parent()) {
    ObjectCache* oc = c->find_object_cache(tid);
    BasicNode* node = oc ? lookup(*oc) : nullptr;
    if (node == nullptr || node->is_valid_and_not_set()) continue;
    return node;
  }
  return nullptr;
}
}  // namespace

BasicNode* XCache::find_set_or_invalid_node_in_parents(const TID& tid, const BTrait* trait, bool skip_this) const {
  return first_set_or_invalid(skip_this ? m_parent : this, tid, [&](ObjectCache& c) { return c.find_node(trait); });
}

BasicNode* XCache::find_set_or_invalid_node_in_parents(const TID& tid, const BTrait* trait, const py::object& args,
                                                       bool skip_this) const {
  return first_set_or_invalid(skip_this ? m_parent : this, tid,
                              [&](ObjectCache& c) { return c.find_node(trait, args); });
}

void XCache::remove_node(const TID& tid, const BTrait* trait) {
  if (ObjectCache* oc = find_object_cache(tid)) oc->remove_node(trait);
  touch();
}

void XCache::remove_node(const TID& tid, const BTrait* trait, const py::object& args) {
  if (ObjectCache* oc = find_object_cache(tid)) oc->remove_node(trait, args);
  touch();
}

// ---- XCache: chain queries and flags ----------------------------------------------------------------

XCache* XCache::find_origin_cache(const TID& tid) {
  for (XCache* c = this; c != nullptr; c = c->m_parent) {
    if (c->find_object_cache(tid)) return c;
  }
  return nullptr;
}

bool XCache::is_descendent_of_origin(const BTraitable& obj) const {
  for (const XCache* c = this; c != nullptr; c = c->m_parent) {
    if (obj.origin_cache_is(c)) return true;
  }
  return false;
}

LazyLoad XCache::lazy_load_flags(const TID& tid) const {
  if (!tid.is_valid()) return LazyLoad::NONE;
  ObjectCache* oc = find_object_cache(tid);
  if (oc == nullptr) {
    throw value_error(fmt::format("{}/{} - no object cache found in origin cache", tid.cls()->cpp_name(),
                                  py::str(tid.id_value()).cast<std::string>()));
  }
  return oc->lazy_load_flags();
}

void XCache::set_lazy_load_flags(const TID& tid, LazyLoad flags) {
  if (!tid.is_valid()) throw value_error("Cannot set lazy load flags for temporary object");
  _find_or_create_object_cache(tid)->set_lazy_load_flags(flags);
}

void XCache::clear_lazy_load_flags(const TID& tid, LazyLoad flags) {
  if (!tid.is_valid()) throw value_error("Cannot set lazy load flags for temporary object");
  _find_or_create_object_cache(tid)->clear_lazy_load_flags(flags);
}

}  // namespace vorn
