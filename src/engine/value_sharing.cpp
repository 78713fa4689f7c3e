// Scenarios that share their ancestors' values: what a read may take from an ancestor, the
// ancestor nodes computed from what the scenario changes, and the changes that reach scenarios.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/nodes.hpp>
#include <vorn/traitable.hpp>

#include "engine/value_sharing.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace vorn {

std::uint64_t XCache::s_struct_clock = 0;

namespace {

// Every sharing cache by its tag (the tag a node that read an ancestor's value carries).
HashMap<std::uint32_t, XCache*>& sharing_caches() {
  static auto* caches = new HashMap<std::uint32_t, XCache*>();
  return *caches;
}

std::uint32_t next_tag() noexcept {
  static std::uint32_t tag = 0;
  if (++tag == 0) ++tag;  // 0 marks nodes that read nothing from an ancestor
  return tag;
}

XCache* cache_with_tag(std::uint32_t tag) {
  auto it = sharing_caches().find(tag);
  return it == sharing_caches().end() ? nullptr : it->second;
}

BasicNode* lookup_in(const ObjectCache* oc, const BTrait* trait, const py::object* args) {
  if (oc == nullptr) return nullptr;
  return args ? oc->find_node(trait, *args) : oc->find_node(trait);
}

BasicNode* lookup(const XCache& c, const TID& tid, const BTrait* trait, const py::object* args) {
  // An empty cache (often the root above a scenario's base) is not probed.
  if (c.permanent_count() == 0 && c.temporary_count() == 0) return nullptr;
  return lookup_in(c.find_object_cache(tid), trait, args);
}

bool is_strict_ancestor(const XCache* a, const XCache& of) noexcept {
  for (const XCache* c = of.parent(); c != nullptr; c = c->parent()) {
    if (c == a) return true;
  }
  return false;
}

bool is_self_or_descendant(const XCache* c, const XCache& of) noexcept {
  for (const XCache* x = c; x != nullptr; x = x->parent()) {
    if (x == &of) return true;
  }
  return false;
}

// The nodes of the key in the ancestors of `self`, added to `seen` and `stack`.
void push_seeds(const XCache& self, const OverrideKey& key, HashSet<const BasicNode*>& seen,
                std::vector<BasicNode*>& stack) {
  const py::object* args = key.args ? &key.args : nullptr;
  for (const XCache* a = self.parent(); a != nullptr; a = a->parent()) {
    BasicNode* n = lookup(*a, key.tid, key.trait, args);
    if (n != nullptr && seen.insert(n).second) stack.push_back(n);
  }
}

// Adds to `seen` every consumer of the nodes on the stack, transitively, that lives in an ancestor
// of `self` (the ancestors' own nodes and the nodes of sharing ancestors that read from further
// up). A set consumer ends the walk: its value does not follow what it once read. A consumer of a
// scenario at or below `self` is collected in `own` (when given); other scenarios are left alone.
// An explicit stack: the depth of the graph never reaches the C++ stack.
void walk_consumers(const XCache& self, std::vector<BasicNode*> stack, HashSet<const BasicNode*>& seen,
                    std::vector<BasicNode*>* own) {
  while (!stack.empty()) {
    BasicNode* n = stack.back();
    stack.pop_back();
    const NodeSet* parents = n->parents();
    if (parents == nullptr) continue;
    for (BasicNode* p : *parents) {
      if (p->is_set() || seen.contains(p)) continue;
      if (const std::uint32_t tag = p->borrower_tag()) {
        const XCache* owner = cache_with_tag(tag);
        if (owner == nullptr) continue;  // a scope node of a scenario that is gone
        if (!is_strict_ancestor(owner, self)) {
          if (own != nullptr && is_self_or_descendant(owner, self)) own->push_back(p);
          continue;
        }
      }
      seen.insert(p);
      stack.push_back(p);
    }
  }
}

// True when no cache above `c` holds an object cache (nothing can be set there). Remembered in
// the scenario's bookkeeping while the structure clock stays where it was (a new object cache
// anywhere moves it).
bool nothing_above(ValueSharing& s, const XCache* c, std::uint64_t clock) noexcept {
  if (s.bare_above == c && s.bare_at_clock == clock) return true;
  for (const XCache* a = c->parent(); a != nullptr; a = a->parent()) {
    if (a->permanent_count() != 0 || a->temporary_count() != 0) return false;
  }
  s.bare_above = c;
  s.bare_at_clock = clock;
  return true;
}

OverrideKey make_key(const TID& tid, const BTrait* trait, const py::object* args) {
  std::size_t h = TIDHash()(tid) ^ (std::hash<const void*>()(trait) * kFibonacciMultiplier);
  py::object a;
  if (args != nullptr) {
    a = *args;
    const Py_hash_t ah = PyObject_Hash(a.ptr());
    if (ah == -1 && PyErr_Occurred()) throw py::error_already_set();
    h ^= spread_hash(static_cast<std::uint64_t>(ah)) + 0x7F4A7C15ull + (h << 6) + (h >> 2);
  }
  return OverrideKey{tid, trait, std::move(a), h};
}

}  // namespace

bool OverrideKeyEq::operator()(const OverrideKey& a, const OverrideKey& b) const {
  if (a.trait != b.trait || static_cast<bool>(a.args) != static_cast<bool>(b.args)) return false;
  if (!TIDSameObject()(a.tid, b.tid)) return false;
  if (!a.args || a.args.ptr() == b.args.ptr()) return true;
  const int r = PyObject_RichCompareBool(a.args.ptr(), b.args.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---- XCache ----------------------------------------------------------------------------

void XCache::enable_value_sharing() {
  if (m_parent == nullptr) throw value_error("a root cache has no ancestor to share values with");
  if (m_sharing) return;
  auto sharing = std::make_unique<ValueSharing>();
  sharing->tag = next_tag();
  sharing_caches()[sharing->tag] = this;
  leave_ancestors_lists(&XCache::m_plain_below);
  m_diverged.reset();  // a sharing cache follows the changes above it
  m_sharing = std::move(sharing);
  enter_ancestors_lists();
}

void XCache::enter_ancestors_lists() {
  std::vector<XCache*> XCache::*list = m_sharing ? &XCache::m_sharing_below : &XCache::m_plain_below;
  for (XCache* a = m_parent; a != nullptr; a = a->m_parent) (a->*list).push_back(this);
}

void XCache::leave_ancestors_lists(std::vector<XCache*> XCache::*list) noexcept {
  for (XCache* a = m_parent; a != nullptr && is_alive(a); a = a->m_parent) {
    auto& below = a->*list;
    below.erase(std::remove(below.begin(), below.end(), this), below.end());
  }
}

std::uint32_t XCache::sharing_tag() const noexcept { return m_sharing ? m_sharing->tag : 0; }

void XCache::forget_value_sharing() noexcept {
  if (!m_sharing) return;
  sharing_caches().erase(m_sharing->tag);
  leave_ancestors_lists(&XCache::m_sharing_below);
  m_sharing.reset();
}

ObjectCache* XCache::find_object_cache_checked(const BTraitable& obj, ObjectCache** at_origin) {
  // The origin test of is_descendent_of_origin, with one generation test instead of one per cache.
  XCache* origin = obj.origin_pointer();
  if (origin == nullptr || !is_self_or_descendant(this, *origin) || !obj.origin_cache_is(origin)) {
    throw obj.runtime_error("not usable - origin cache is not reachable");
  }
  // The object's remembered lookups spare probes of this cache's and the origin's (large) tables:
  // a read in a scenario finds both there once the object was used in the scenario, and the
  // origin's when it was last used in the origin.
  const BTraitable::ObjectCacheMemo& memo = obj.object_cache_memo();
  ObjectCache* here = nullptr;
  bool here_known = false;
  ObjectCache* in_origin = nullptr;
  if (memo.cache == this && memo.generation == m_generation && memo.epoch == m_epoch &&
      memo.origin_epoch == origin->m_epoch) {
    here = memo.object_cache;
    here_known = true;
    in_origin = memo.origin_object_cache;  // null for a temporary object: looked up below
  } else if (memo.cache == origin && memo.generation == origin->m_generation && memo.epoch == origin->m_epoch) {
    in_origin = memo.object_cache;
  }
  if (in_origin == nullptr) {
    in_origin = origin->find_object_cache(obj.tid());
    // Remembered for the next read of the object here (a scenario's first touch of it replaces this).
    if (in_origin != nullptr && !here_known && obj.tid().is_valid()) {
      obj.remember_object_caches(
          {origin, origin->m_generation, origin->m_epoch, in_origin, origin->m_epoch, in_origin});
    }
  }
  if (in_origin != nullptr && any(in_origin->lazy_load_flags() & LOAD_REQUIRED)) {
    const_cast<BTraitable&>(obj).lazy_load_if_needed();
    in_origin = nullptr;  // the load may have replaced what was found: looked up again where needed
    here_known = false;
  }
  *at_origin = in_origin;
  return here_known ? here : find_object_cache(obj.tid());
}

bool XCache::overrides(const TID& tid, const BTrait* trait, const py::object* args) const {
  if (!m_sharing || m_sharing->overrides.empty()) return false;
  return m_sharing->overrides.contains(make_key(tid, trait, args));
}

std::uint64_t XCache::newest_stamp_above() const noexcept {
  std::uint64_t newest = 0;
  for (const XCache* a = m_parent; a != nullptr; a = a->m_parent) newest = std::max(newest, a->m_struct_stamp);
  return newest;
}

bool XCache::taints(const BasicNode* node) {
  ValueSharing& s = *m_sharing;
  if (s.overrides.empty()) return false;
  if (s.tainted_fresh && s.fresh_at_clock == s_struct_clock) return s.tainted.contains(node);
  if (!s.tainted_fresh || s.tainted_stamp < newest_stamp_above()) {
    HashSet<const BasicNode*>& tainted = s.tainted.nodes();
    tainted.clear();
    std::vector<BasicNode*> stack;
    for (const OverrideKey& key : s.overrides) push_seeds(*this, key, tainted, stack);
    walk_consumers(*this, std::move(stack), tainted, nullptr);
    s.tainted.refilter();
    s.tainted_stamp = s_struct_clock;
    s.tainted_fresh = true;
  }
  s.fresh_at_clock = s_struct_clock;
  return s.tainted.contains(node);
}

BasicNode* XCache::find_shared_node(const TID& tid, const BTrait* trait, const py::object* args, const XCache* origin,
                                    const ObjectCache* at_origin) {
  // The sharing caches between this one and the node found: what is changed in any of them
  // decides. A chain longer than this computes afresh.
  constexpr std::size_t kMaxBetween = 16;
  XCache* between[kMaxBetween];
  std::size_t count = 0;
  between[count++] = this;
  for (XCache* c = m_parent; c != nullptr; c = c->m_parent) {
    BasicNode* n =
        c == origin && at_origin != nullptr ? lookup_in(at_origin, trait, args) : lookup(*c, tid, trait, args);
    if (n == nullptr) {
      // A cache that does not share keeps no account of its changes: look no further.
      if (!c->m_sharing || count == kMaxBetween) return nullptr;
      between[count++] = c;
      continue;
    }
    // Only a node that tells its consumers of a change can be taken (not the plain kind of an
    // off-graph cache, nor a user-interface node, which does not pass changes on).
    if (n->is_getter_guarded() || n->parents() == nullptr || n->node_type() == NodeKind::BASIC_UI) return nullptr;
    if (n->is_set()) return n;
    if (!n->is_valid()) {
      // An invalid node of a sharing cache that changed nothing there looks further up, as it will.
      if (!c->m_sharing || c->overrides(tid, trait, args) || count == kMaxBetween) return nullptr;
      between[count++] = c;
      continue;
    }
    // Kept there over a change above, or computed from such a value: a fresh computation differs.
    if (c->m_diverged && c->diverges(n)) return nullptr;
    // Computed there, with a value set further up since: a fresh computation imports that one.
    if (!(c->m_sharing && c->overrides(tid, trait, args)) && !nothing_above(*m_sharing, c, s_struct_clock) &&
        c->set_node_above(tid, trait, args) != nullptr) {
      return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!between[i]->m_sharing->overrides.empty() && between[i]->taints(n)) return nullptr;
    }
    return n;
  }
  return nullptr;
}

BasicNode* XCache::set_node_above(const TID& tid, const BTrait* trait, const py::object* args) const {
  for (const XCache* c = m_parent; c != nullptr; c = c->m_parent) {
    BasicNode* n = lookup(*c, tid, trait, args);
    if (n == nullptr) continue;
    if (n->is_set()) return n;
    if (c->m_sharing ? c->overrides(tid, trait, args) : !n->is_valid()) return nullptr;
  }
  return nullptr;
}

void XCache::diverged_below(const TID& tid, const BTrait* trait, const py::object* args) {
  const std::vector<XCache*> below = m_plain_below;  // a UI callback may make or drop caches
  for (XCache* d : below) {
    if (!is_alive(d)) continue;
    BasicNode* n = lookup(*d, tid, trait, args);
    if (n != nullptr && !n->is_set()) d->diverge(tid, trait, args, *n);
  }
}

void XCache::diverge(const TID& tid, const BTrait* trait, const py::object* args, BasicNode& node) {
  if (!m_diverged) m_diverged = std::make_unique<DivergedValues>();
  if (!m_diverged->keys.insert(make_key(tid, trait, args)).second) return;  // no scenario took it since
  m_diverged->stamp = 0;
  if (m_sharing_below.empty()) return;
  // What scenarios below computed from the value, or from one computed from it, is computed again.
  HashSet<const BasicNode*> seen{&node};
  std::vector<BasicNode*> borrowers;
  walk_consumers(*this, {&node}, seen, &borrowers);
  for (BasicNode* n : borrowers) n->invalidate();
}

bool XCache::diverges(const BasicNode* node) {
  DivergedValues& d = *m_diverged;
  if (d.stamp != m_struct_stamp) {
    HashSet<const BasicNode*>& nodes = d.nodes.nodes();
    nodes.clear();
    std::vector<BasicNode*> stack;
    for (const OverrideKey& key : d.keys) {
      BasicNode* n = lookup(*this, key.tid, key.trait, key.args ? &key.args : nullptr);
      if (n != nullptr && !n->is_set() && nodes.insert(n).second) stack.push_back(n);
    }
    walk_consumers(*this, std::move(stack), nodes, nullptr);
    d.nodes.refilter();
    d.stamp = m_struct_stamp;
  }
  return d.nodes.contains(node);
}

void XCache::changed_for_sharing(const TID& tid, const BTrait* trait, const py::object* args, bool overriding) {
  // What the scenarios below hold of the key came from here or further up: it is looked up again.
  if (!m_sharing_below.empty()) {
    const std::vector<XCache*> below = m_sharing_below;  // a UI callback may make or drop caches
    for (XCache* d : below) {
      if (!is_alive(d)) continue;
      BasicNode* n = lookup(*d, tid, trait, args);
      if (n != nullptr && n->is_valid() && !n->is_set()) n->invalidate();
    }
  }
  if (!m_sharing || !overriding) return;
  // The values this scenario, or one below it, took from an ancestor that were computed from the
  // key are computed again here; the ancestors' nodes computed from it are no longer shared.
  ValueSharing& s = *m_sharing;
  OverrideKey key = make_key(tid, trait, args);
  HashSet<const BasicNode*> seen;
  std::vector<BasicNode*> stack;
  push_seeds(*this, key, seen, stack);
  const bool first = s.overrides.empty();
  s.overrides.insert(std::move(key));
  std::vector<BasicNode*> own;
  walk_consumers(*this, std::move(stack), seen, &own);
  if (first) {  // the walk just made is the whole taint
    s.tainted.nodes() = std::move(seen);
    s.tainted.refilter();
    s.tainted_stamp = s_struct_clock;
    s.tainted_fresh = true;
  } else if (s.tainted_fresh && s.tainted_stamp >= newest_stamp_above()) {
    s.tainted.nodes().insert(seen.begin(), seen.end());
    s.tainted.refilter();
  } else {
    s.tainted_fresh = false;
  }
  for (BasicNode* n : own) n->invalidate();
}

}  // namespace vorn
