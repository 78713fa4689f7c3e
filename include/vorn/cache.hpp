// Caches: a tree of XCache objects, each holding one ObjectCache (nodes and lazy-load flags) per
// object, keyed by identity.
#pragma once

#include <vorn/common.hpp>
#include <vorn/flags.hpp>
#include <vorn/nodes.hpp>
#include <vorn/tid.hpp>

#include <memory>
#include <vector>

namespace vorn {

class BTrait;
class BTraitable;
class BTraitableClass;
struct ValueSharing;
struct DivergedValues;

// An argument tuple used as a map key: hashed with Python's hash, compared with Python equality.
struct ArgsKey {
  py::object args;
  Py_hash_t hash;
  explicit ArgsKey(const py::object& a);
  bool operator==(const ArgsKey& other) const;
};
struct ArgsKeyHash {
  std::size_t operator()(const ArgsKey& k) const noexcept { return spread_hash(static_cast<std::uint64_t>(k.hash)); }
};

// A node owned by whoever holds this handle: unlinked, then deleted, when it goes.
using OwnedNode = std::unique_ptr<BasicNode, NodeDeleter>;

// The nodes of one object cache by trait, owned: a small array kept sorted by trait address, with
// room for two entries inside the table itself (most objects hold few values in one cache) and on
// the heap beyond. Searched in order while short, by bisection when long. Entries move when a node
// is added or taken out: keep no pointer to an entry across either, and change nothing while
// iterating.
class NodeTable {
 public:
  struct Entry {
    const BTrait* trait;
    BasicNode* node;  // owned by the table
  };

  NodeTable() noexcept : m_inline{} {}
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable();  // deletes every node (unlinked first)

  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  const Entry* begin() const noexcept { return data(); }
  const Entry* end() const noexcept { return data() + m_size; }
  BasicNode* find(const BTrait* trait) const noexcept;
  // Adds the node of a trait that has none here and returns it; when the trait has one, that node
  // stays and is returned (the given one is deleted).
  BasicNode* insert(const BTrait* trait, OwnedNode node);
  // Takes the trait's node out of the table (null when absent).
  OwnedNode take(const BTrait* trait) noexcept;

 private:
  static constexpr std::uint32_t kInline = 2;
  static constexpr std::uint32_t kLinear = 8;  // searched in order up to this many entries
  Entry* data() noexcept { return m_cap == kInline ? m_inline : m_heap; }
  const Entry* data() const noexcept { return m_cap == kInline ? m_inline : m_heap; }
  std::uint32_t lower_bound(const BTrait* trait) const noexcept;
  void grow();

  union {
    Entry m_inline[kInline];
    Entry* m_heap;
  };
  std::uint32_t m_size = 0;
  std::uint32_t m_cap = kInline;  // kInline: the entries are in m_inline
};

// The nodes and lazy-load flags of one object in one cache. Owns its nodes.
class ObjectCache {
 public:
  using OwnedNode = vorn::OwnedNode;
  // The nodes read with arguments: a table by trait of tables by argument tuple (internal type).
  struct ArgNodeMaps;

  ObjectCache() = default;
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;
  ~ObjectCache();  // unlinks and deletes every node, those read with arguments first

  BasicNode* find_node(const BTrait* trait) const;
  BasicNode* find_node(const BTrait* trait, const py::object& args) const;
  // Stores a node made for the key and returns it; the cache owns it from now on. A key that has
  // a node keeps it (returned; the given node is deleted).
  BasicNode* store_node(const BTrait* trait, OwnedNode node);
  BasicNode* store_node(const BTrait* trait, const py::object& args, OwnedNode node);
  // Unlinks, deletes and forgets the node; nothing when absent. A node whose getter is running
  // is refused with the guard error.
  void remove_node(const BTrait* trait);
  void remove_node(const BTrait* trait, const py::object& args);

  const NodeTable& nodes() const noexcept { return m_nodes; }
  // The nodes read with arguments, by trait (an empty table when there are none).
  const ArgNodeMaps& arg_nodes() const noexcept;
  LazyLoad lazy_load_flags() const noexcept { return m_lazy_load_flags; }
  void set_lazy_load_flags(LazyLoad f) noexcept { m_lazy_load_flags |= f; }
  void clear_lazy_load_flags(LazyLoad f) noexcept { m_lazy_load_flags &= ~f; }
  // The guard error when one of the nodes is being computed (it must not be deleted then).
  void throw_if_evaluating() const;

 private:
  static const ArgNodeMaps s_no_arg_nodes;
  NodeTable m_nodes;
  std::unique_ptr<ArgNodeMaps> m_arg_nodes;  // made on the first node read with arguments; goes before m_nodes
  LazyLoad m_lazy_load_flags = LazyLoad::NONE;
};

class XCache {
 public:
  // An object cache as held in this cache's tables: owned. A copy of a cache refers to its
  // source's object caches through a separate table of views (ViewedObjectCaches).
  using HeldObjectCache = std::unique_ptr<ObjectCache>;

  // Lazy-load flags.
  static constexpr LazyLoad LOAD_REQUIRED = LazyLoad::LOAD_REQUIRED;
  static constexpr LazyLoad MUST_EXIST_IN_STORE = LazyLoad::MUST_EXIST_IN_STORE;
  static constexpr LazyLoad LOAD_REQUIRED_MUST_EXIST = LazyLoad::LOAD_REQUIRED_MUST_EXIST;
  static constexpr LazyLoad LOAD_REV_ONLY = LazyLoad::LOAD_REV_ONLY;
  static constexpr LazyLoad REPLACE_EXISTING = LazyLoad::REPLACE_EXISTING;

  explicit XCache(XCache* parent = nullptr);
  // A copy is a view: it refers to the same object caches as its source but does not own them
  // (only the cache that created an object cache deletes it; object caches made in the copy are
  // the copy's; the copy has its own id sets). A copy must not outlive its source. Removing a
  // viewed object cache from the copy only forgets the view.
  XCache(const XCache& other);
  XCache& operator=(const XCache&) = delete;
  ~XCache();

  // The process-wide default root cache (made when the library is loaded, never deleted).
  static XCache* default_cache() noexcept { return s_default; }
  // Empties the default cache in place and gives it a new generation (its default node kind stays).
  // Refused with the guard error while a getter computes one of its nodes.
  static void clear();
  // True while a cache at this address exists (Python holds non-owning references to caches).
  static bool is_alive(const XCache* cache) noexcept;
  // True while this very cache exists: a later cache made at the same address has another serial.
  static bool is_alive(const XCache* cache, std::uint64_t serial) noexcept;
  std::uint64_t serial() const noexcept { return m_serial; }

  XCache* parent() const noexcept { return m_parent; }
  std::uint64_t generation() const noexcept { return m_generation; }
  NodeKind default_node_type() const noexcept { return m_default_node_type; }
  void set_default_node_type(NodeKind kind) noexcept { m_default_node_type = kind; }
  // Bumped whenever an object cache is removed or moved, so callers may remember lookups.
  std::uint64_t epoch() const noexcept { return m_epoch; }

  // ---- object caches ----
  ObjectCache* find_object_cache(const TID& tid) const;
  ObjectCache* find_or_create_object_cache(const BTraitable& obj);
  // The identity's object cache in this cache, made when missing; unlike find_or_create_object_cache
  // no origin test and no lazy load.
  ObjectCache* object_cache_entry(const TID& tid) { return _find_or_create_object_cache(tid); }
  // The object cache the object remembers for this cache when that memo still holds (nothing
  // removed or moved here or in its origin since, no lazy load pending); null otherwise. The
  // caller has checked that the object's origin is this cache or an ancestor.
  ObjectCache* remembered_object_cache(const BTraitable& obj) const noexcept;
  ObjectCache* new_object_cache(const TID& tid);
  // Takes the permanent entry out. With `destroy` the object cache is deleted and null returned;
  // otherwise it is handed to the caller. A copy's view of its source's object cache is only
  // forgotten (null: there is nothing to hand over).
  HeldObjectCache remove_object_cache(const TID& tid, bool destroy);
  void remove_temp_object_cache(const TID& tid);
  bool make_permanent(const TID& tid);
  py::set object_ids_by_class(const BTraitableClass& cls) const;
  // Every permanent object cache, a copy's viewed ones included.
  void for_each_permanent(FunctionRef<void(const TID&, ObjectCache&)> f) const;
  std::size_t permanent_count() const noexcept;
  std::size_t temporary_count() const noexcept;

  // ---- nodes ----
  BasicNode* find_node(const TID& tid, const BTrait* trait) const;
  BasicNode* find_node(const TID& tid, const BTrait* trait, const py::object& args) const;
  BasicNode* find_or_create_node(const BTraitable& obj, const BTrait& trait, NodeKind type, bool look_in_parents);
  BasicNode* find_or_create_node(const BTraitable& obj, const BTrait& trait, NodeKind type, const py::object& args,
                                 bool look_in_parents);
  BasicNode* find_or_create_node(const BTraitable& obj, const BTrait& trait, bool look_in_parents) {
    return find_or_create_node(obj, trait, m_default_node_type, look_in_parents);
  }
  BasicNode* find_or_create_node(const BTraitable& obj, const BTrait& trait, const py::object& args,
                                 bool look_in_parents) {
    return find_or_create_node(obj, trait, m_default_node_type, args, look_in_parents);
  }
  BasicNode* find_set_or_invalid_node_in_parents(const TID& tid, const BTrait* trait, bool skip_this) const;
  BasicNode* find_set_or_invalid_node_in_parents(const TID& tid, const BTrait* trait, const py::object& args,
                                                 bool skip_this) const;
  void remove_node(const TID& tid, const BTrait* trait);
  void remove_node(const TID& tid, const BTrait* trait, const py::object& args);

  // ---- chain queries ----
  XCache* find_origin_cache(const TID& tid);
  bool is_descendent_of_origin(const BTraitable& obj) const;

  // ---- lazy-load flags ----
  LazyLoad lazy_load_flags(const TID& tid) const;
  void set_lazy_load_flags(const TID& tid, LazyLoad flags);
  void clear_lazy_load_flags(const TID& tid, LazyLoad flags);

  // ---- whole-cache operations ----
  void export_nodes();
  py::dict find_dependencies(const BTraitable& obj, const BTrait& trait, const py::dict& classes) const;
  void perturb_existing_node(const BTraitableClass& cls, const py::object& id, const BTrait& trait,
                             const py::object& value);
  py::object read_existing_node(const BTraitableClass& cls, const py::object& id, const BTrait& trait) const;

  // ---- scenarios that share their ancestors' values ----
  // From now on a value this cache does not hold is taken from the nearest ancestor that holds
  // it valid, unless something it was computed from is set here or in a sharing cache between.
  // Only for an on-graph child cache, before its first use.
  void enable_value_sharing();
  bool shares_values() const noexcept { return m_sharing != nullptr; }
  std::uint32_t sharing_tag() const noexcept;
  // The ancestor's node whose value a read in this (sharing) cache may take, or null when the
  // value must be computed here. Only for a key without a valid node here. `at_origin`, when
  // given, is the object's cache in `origin` (spares the lookup there).
  BasicNode* find_shared_node(const TID& tid, const BTrait* trait, const py::object* args,
                              const XCache* origin = nullptr, const ObjectCache* at_origin = nullptr);
  // The object cache of `obj` here, or null; the origin test and a pending lazy load come first.
  // `*at_origin` receives the object's cache in its origin cache, or null (none there, or after a
  // lazy load, not known).
  ObjectCache* find_object_cache_checked(const BTraitable& obj, ObjectCache** at_origin);
  // The set node whose value this cache sees for the key through its ancestors, or null when it
  // sees none: a set node, an invalid node or a sharing cache's own change ends the walk (values
  // computed in caches that do not share are passed over, as by the import of a new node).
  BasicNode* set_node_above(const TID& tid, const BTrait* trait, const py::object* args) const;
  // True when the key is set or hidden (invalidated over an ancestor's set value) in this cache.
  bool overrides(const TID& tid, const BTrait* trait, const py::object* args) const;
  // After a set or an invalidation of the key in this cache: what descendant scenarios took from
  // an ancestor and what they computed from it is invalidated; a sharing cache records the key.
  // A cache below that does not share and holds the key unset keeps that value: it is noted there
  // as one that a scenario below must not take, with what was computed from it.
  void after_change(const TID& tid, const BTrait* trait, const py::object* args, bool overriding) {
    if (!m_plain_below.empty()) diverged_below(tid, trait, args);
    if (!m_sharing_below.empty() || m_sharing) changed_for_sharing(tid, trait, args, overriding);
  }
  // Records that the links or the nodes of this cache changed (what scenarios below rely on).
  void touch() noexcept { m_struct_stamp = ++s_struct_clock; }
  std::uint64_t struct_stamp() const noexcept { return m_struct_stamp; }

  std::string repr() const;

 protected:
  // The existing object cache, else `given` (or a new one) stored for the identity.
  ObjectCache* _find_or_create_object_cache(const TID& tid, std::unique_ptr<ObjectCache> given = nullptr);
  // Add the identity's id object to its class's set (made when missing), or discard it from there.
  void _add_object_id(const TID& tid);
  void _remove_object_id(const TID& tid);
  // The classes with an id set here, and one class's set with the ids added since it was read.
  std::vector<const BTraitableClass*> id_classes() const;
  py::object ids_of(const BTraitableClass* cls) const;
  // Stores a new object cache (`given`, or an empty one) for an identity not held here yet.
  ObjectCache* add_object_cache(const TID& tid, bool valid, std::unique_ptr<ObjectCache> given);

 private:
  static XCache* s_default;
  static std::uint64_t s_next_generation;
  void forget_value_sharing() noexcept;
  void enter_ancestors_lists();
  void leave_ancestors_lists(std::vector<XCache*> XCache::*list) noexcept;
  void diverged_below(const TID& tid, const BTrait* trait, const py::object* args);
  void diverge(const TID& tid, const BTrait* trait, const py::object* args, BasicNode& node);
  bool diverges(const BasicNode* node);
  void changed_for_sharing(const TID& tid, const BTrait* trait, const py::object* args, bool overriding);
  bool taints(const BasicNode* node);
  std::uint64_t newest_stamp_above() const noexcept;
  static std::uint64_t s_struct_clock;

  template <class Lookup>
  BasicNode* import_from_parents(const TID& tid, BasicNode* node, Lookup&& lookup) const;
  ObjectCache* find_viewed(const TID& tid) const noexcept;
  void forget_viewed(const TID& tid, bool destroy);
  bool make_viewed_permanent(const TID& tid);
  // Deletes every object cache (permanent ones first) and forgets the id sets.
  void destroy_contents() noexcept;
  // Empties this cache as if made anew: a new generation, no object caches. Its address, serial,
  // parent, default node type and the sharing scenarios below it stay.
  void reset() noexcept;

  XCache* m_parent;
  std::uint64_t m_generation;
  std::uint64_t m_serial;
  // The object caches by identity (permanent and temporary) and the id sets by class: never null.
  struct Tables;
  std::unique_ptr<Tables> m_tables;
  // A copy's views of its source's object caches (null in every other cache; see the copy).
  struct ViewedObjectCaches;
  std::unique_ptr<ViewedObjectCaches> m_viewed;
  NodeKind m_default_node_type = NodeKind::BASIC;
  std::uint64_t m_epoch = 0;
  std::uint64_t m_struct_stamp = 0;
  std::unique_ptr<ValueSharing> m_sharing;  // set for a scenario that shares values
  std::vector<XCache*> m_sharing_below;     // every sharing cache below this one
  std::vector<XCache*> m_plain_below;       // every cache below this one that does not share
  // The values this cache (one that does not share) holds unset while they changed above it:
  // null until the first.
  std::unique_ptr<DivergedValues> m_diverged;
};

}  // namespace vorn
