// Dependency nodes: state transitions, links and invalidation.
#include <vorn/error.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include "linkage/detail/forced_unwind.hpp"
#include "linkage/detail/hash_map.hpp"

#include "engine/deep_refresh.hpp"
#include "engine/invalidation_walks.hpp"
#include "engine/pending_children.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

namespace vorn {

// ---- NodeSet ----------------------------------------------------------------------------

NodeSet::NodeSet(const NodeSet& other) : m_one(nullptr) {
  // While m_cap is 1 the set has no heap block, and its element, if any, sits in m_one; the copy
  // takes that slot and the size as they are.
  if (other.m_cap <= 1) {
    m_one = other.m_one;
    m_size = other.m_size;
    return;
  }
  // Allocates the source's full capacity, not just its size, so the copy grows at the same points;
  // only the m_size used pointers are copied.
  m_heap = static_cast<BasicNode**>(std::malloc(sizeof(BasicNode*) * other.m_cap));
  if (m_heap == nullptr) throw std::bad_alloc();
  std::memcpy(m_heap, other.m_heap, sizeof(BasicNode*) * other.m_size);
  m_size = other.m_size;
  m_cap = other.m_cap;
}

// Takes the source's storage in whichever form it is in, and leaves the source empty in the
// in-place form (cap 1), so releasing the source frees nothing.
NodeSet::NodeSet(NodeSet&& other) noexcept : m_one(other.m_one), m_size(other.m_size), m_cap(other.m_cap) {
  if (other.m_cap > 1) m_heap = other.m_heap;
  other.m_one = nullptr;
  other.m_size = 0;
  other.m_cap = 1;
}

NodeSet& NodeSet::operator=(const NodeSet& other) {
  // Copies into a temporary and moves it in, so the old heap block goes through the move
  // assignment and a failed allocation leaves this set unchanged.
  if (this != &other) *this = NodeSet(other);
  return *this;
}

NodeSet& NodeSet::operator=(NodeSet&& other) noexcept {
  if (this == &other) return *this;
  // Frees this set's own heap block first; the source's pointer is then taken over without
  // copying.
  release();
  m_cap = other.m_cap;
  m_size = other.m_size;
  if (m_cap > 1) {
    m_heap = other.m_heap;
  } else {
    m_one = other.m_one;
  }
  other.m_one = nullptr;
  other.m_size = 0;
  other.m_cap = 1;
  return *this;
}

void NodeSet::release() noexcept {
  // Capacity 1 means the in-place slot, which has nothing to free.
  if (m_cap > 1) std::free(m_heap);
  m_one = nullptr;
  m_size = 0;
  m_cap = 1;
}

std::size_t NodeSet::lower_bound(const BasicNode* node) const noexcept {
  const BasicNode* const* first = data();
  // Elements stay sorted by address under std::less, which orders all pointers, so a binary search
  // gives the slot where node is or would go.
  return static_cast<std::size_t>(std::lower_bound(first, first + m_size, node, std::less<const BasicNode*>()) - first);
}

bool NodeSet::contains(const BasicNode* node) const noexcept {
  std::size_t i = lower_bound(node);
  return i < m_size && data()[i] == node;
}

bool NodeSet::insert(BasicNode* node) {
  std::size_t i = lower_bound(node);
  // A duplicate is refused: false, and the set is unchanged.
  if (i < m_size && data()[i] == node) return false;
  if (m_size == m_cap) {
    // Growth goes from 1 (in place) to 4, then doubles: 4, 8, 16. With one element in place,
    // inserting a second allocates 4 slots, copies that element out, then shifts.
    std::uint32_t cap = m_cap < 4 ? 4 : m_cap * 2;
    auto* grown = static_cast<BasicNode**>(std::malloc(sizeof(BasicNode*) * cap));
    if (grown == nullptr) throw std::bad_alloc();
    // Copies from data() before m_heap is overwritten, since while cap is 1 the element still
    // lives in the in-place slot.
    std::memcpy(grown, data(), sizeof(BasicNode*) * m_size);
    if (m_cap > 1) std::free(m_heap);
    m_heap = grown;
    m_cap = cap;
  }
  BasicNode** d = data();
  // Shifts the tail one place right to open slot i and keep the order; with size 3 and i 1, two
  // pointers move.
  std::memmove(d + i + 1, d + i, sizeof(BasicNode*) * (m_size - i));
  d[i] = node;
  ++m_size;
  return true;
}

bool NodeSet::erase(const BasicNode* node) noexcept {
  std::size_t i = lower_bound(node);
  if (i >= m_size || data()[i] != node) return false;
  BasicNode** d = data();
  // Closes the gap by moving the m_size - i - 1 pointers after i one place left.
  std::memmove(d + i, d + i + 1, sizeof(BasicNode*) * (m_size - i - 1));
  --m_size;
  // An emptied set gives its heap block back and returns to the in-place form.
  if (m_size == 0) release();
  return true;
}

void NodeSet::clear() noexcept { release(); }

// ---- BasicNode ----------------------------------------------------------------------------

BasicNode::BasicNode() : m_value(PyLinkage::XNone()) {}

BasicNode::~BasicNode() {
  // Clears whatever refresh bookkeeping refers to this node before its memory goes.
  forget_refresh_state(this);
  // After finalisation the held reference is given up without a decref.
  if (!Py_IsInitialized()) m_value.release();  // never touch Python after finalisation
}

BasicNode* BasicNode::create(NodeKind kind) {
  switch (kind) {
    case NodeKind::BASIC:
      return new BasicNode();
    case NodeKind::TREE:
      return new TreeNode();
    case NodeKind::BASIC_GRAPH:
      return new BasicGraphNode();
    case NodeKind::BASIC_UI:
      return new BUiNode();
    case NodeKind::GRAPH:
      return new GraphNode();
    default:
      // The kind is printed as its integer value.
      throw type_error(fmt::format("Unknown node type {}", static_cast<int>(kind)));
  }
}

void BasicNode::throw_if_getter_guarded() const {
  if (is_getter_guarded()) throw_getter_guard_error(*this);
}

void BasicNode::drop_value() { m_value = PyLinkage::XNone(); }

void BasicNode::set(py::object value) {
  m_value = std::move(value);
  // Only the KEEP_ON_CHANGE bits survive; a set value is marked both valid and set.
  m_state = (m_state & KEEP_ON_CHANGE) | VALID | SET;
}

bool BasicNode::invalidate_local() {
  // Already invalid: nothing to drop and no walk to start.
  if (!is_valid()) return false;
  drop_value();
  m_state &= ~(VALID | SET);
  // Returns false even after dropping a value, so invalidate() starts no parent walk for a node of
  // this class; TreeNode's version returns true.
  return false;
}

void BasicNode::invalidate() {
  // invalidate_local is called through the node's own class, so for a TreeNode a successful local
  // invalidation goes on to its consumers.
  if (invalidate_local()) invalidate_parents();
}

namespace {
// Invalidation walks in progress on this thread, and the first error a UI callback raised in them:
// the walk finishes (so no consumer keeps a value computed from the old one), then raises it.
thread_local int t_walk_depth = 0;
thread_local std::exception_ptr t_callback_error;
// Walks in progress on all threads (each runs under the interpreter lock).
int g_walks = 0;
}  // namespace

// Reads a counter shared by all threads, which changes only under the interpreter lock.
bool invalidation_in_progress() noexcept { return g_walks > 0; }

namespace {

// Rethrows the stored error to inspect it; only a Python error that is_interrupt accepts counts,
// anything else gives false.
bool is_interrupt_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set& e) {
    return is_interrupt(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace {

// The walk's stack: a few frames in place, the heap only for deep graphs.
class WalkStack {
 public:
  // One level of the depth-first walk: the node whose parents are visited and the index of the
  // next parent to look at.
  struct Frame {
    const BasicNode* node;
    std::size_t next;
  };
  bool empty() const noexcept { return m_size == 0; }
  Frame& back() noexcept { return at(m_size - 1); }
  void pop_back() noexcept { --m_size; }
  void push_back(Frame frame) {
    // The first 16 frames sit in the fixed array; deeper frames go to m_spill, which only grows
    // and is reused after pops.
    if (m_size < kInPlace) {
      m_in_place[m_size++] = frame;
      return;
    }
    // Grows the spill vector just enough for index m_size - kInPlace; the 17th frame (m_size 16)
    // needs one element.
    if (m_spill.size() < m_size - kInPlace + 1) m_spill.resize(m_size - kInPlace + 1);
    m_spill[m_size++ - kInPlace] = frame;
  }

 private:
  static constexpr std::size_t kInPlace = 16;
  Frame& at(std::size_t i) noexcept { return i < kInPlace ? m_in_place[i] : m_spill[i - kInPlace]; }
  std::array<Frame, kInPlace> m_in_place;
  std::vector<Frame> m_spill;
  std::size_t m_size = 0;
};

// Set when a UI node called back during the change in progress on this thread.
thread_local bool t_ui_called = false;
// The change-end hook: a strong reference, never released (it may outlive the interpreter).
PyObject* g_change_end_hook = nullptr;

}  // namespace

void BasicNode::invalidate_parents() const {
  const NodeSet* own = parents();
  if (own == nullptr || own->size() == 0) return;  // no consumers: nothing to invalidate
  // Already inside a walk (a callback changed values): walk directly and leave error handling and
  // the change-end hook to the outermost call.
  if (t_walk_depth > 0) {
    walk_parents(*this);
    return;
  }
  // The second lambda runs as the handler for an error from the walk; errors from the hook inside
  // it are swallowed, so the original error is the one rethrown.
  catch_all_but_unwind([&] { walk_parents(*this); },
                       [] {
                         // The change's own error (or a UI callback's) reaches the caller; the hook still runs.
                         catch_all_but_unwind([] { BUiNode::change_ended(); }, [] {});
                         throw;
                       });
  // Reached only when the walk succeeded; the hook runs once per outermost change.
  BUiNode::change_ended();
}

void BasicNode::walk_parents(const BasicNode& start) {
  // Raises both counters on entry and lowers them on every exit, exceptions included, so nesting
  // depth and invalidation_in_progress stay exact.
  struct Depth {
    Depth() {
      ++t_walk_depth;
      ++g_walks;
    }
    ~Depth() {
      --t_walk_depth;
      --g_walks;
    }
  } depth;
  WalkStack stack;
  stack.push_back({&start, 0});
  try {
    while (!stack.empty()) {
      WalkStack::Frame& top = stack.back();
      const NodeSet* parents = top.node->parents();
      // A node with no parent set, or with all parents visited, is done; popping returns to the
      // frame of the node below it.
      if (parents == nullptr || top.next >= parents->size()) {
        stack.pop_back();
        continue;
      }
      // next is advanced before any push, because push_back may move spilled frames and top is not
      // used after it.
      BasicNode* parent = (*parents)[top.next++];
      // A guarded node always goes on, so its invalidate_local sees the guard.
      if (!parent->is_getter_guarded() && !parent->is_valid_and_not_set()) continue;  // invalid or set
      // Set by another thread while a third computes it: that computation is out of date, the
      // set value stays.
      if (parent->is_set() && mark_if_computed_elsewhere(*parent)) continue;
      // Only a node that reports true has its own parents walked; a UI node reports false, so the
      // walk stops there.
      if (parent->invalidate_local()) stack.push_back({parent, 0});
    }
  } catch (...) {
    // A callback error recorded earlier in this outermost walk is dropped, so the walk's own error
    // propagates.
    if (t_walk_depth == 1) t_callback_error = nullptr;  // the walk's own error wins
    throw;
  }
  // At the outermost level, after the whole walk, the first recorded callback error is thrown and
  // cleared, so the next change starts clean.
  if (t_walk_depth == 1 && t_callback_error) std::rethrow_exception(std::exchange(t_callback_error, nullptr));
}

// ---- TreeNode ----------------------------------------------------------------------------

void TreeNode::set(py::object value) {
  if (is_getter_guarded()) change_reaches_running_getter(*this);  // allowed only from another thread
  BasicNode::set(std::move(value));
  // The walk starts from this node once the new value is in place.
  invalidate_parents();
}

bool TreeNode::invalidate_local() {
  if (is_getter_guarded()) change_reaches_running_getter(*this);  // allowed only from another thread
  if (!is_valid()) return false;
  drop_value();
  // Unlike BasicNode, every bit but KEEP_ON_CHANGE is cleared, and true tells the walk to go on to
  // this node's parents.
  m_state &= KEEP_ON_CHANGE;
  return true;
}

void TreeNode::add_parent(BasicNode* node) {
  // Self-links are refused with a value_error.
  if (node == this) throw value_error("A node may not be its own parent");
  // Both directions are linked; NodeSet ignores a parent that is already present.
  m_parents.insert(node);
  node->add_child(this);
}

void TreeNode::unlink_parents() noexcept {
  // Each parent drops this node from its children, then the own set is emptied.
  for (BasicNode* parent : m_parents) parent->remove_child(this);
  clear_parents();
}

bool TreeNode::is_successor_of(const BasicNode* node) const {
  if (m_parents.empty()) return false;
  std::vector<const BasicNode*> stack{this};
  // The visited set keeps a shared ancestor from being pushed twice and keeps a cycle from looping
  // forever.
  HashSet<const BasicNode*> visited{this};
  while (!stack.empty()) {
    const BasicNode* current = stack.back();
    stack.pop_back();
    const NodeSet* parents = current->parents();
    if (parents == nullptr) continue;
    for (const BasicNode* parent : *parents) {
      // True as soon as node appears among the parents, at any distance up the graph.
      if (parent == node) return true;
      if (visited.insert(parent).second) stack.push_back(parent);
    }
  }
  return false;
}

// ---- BasicGraphNode ----------------------------------------------------------------------------

void BasicGraphNode::remove_child(const BasicNode* node) noexcept {
  // The child is also removed from every pending scope of this node, so those scopes no longer
  // list it.
  m_children.erase(node);
  PendingChildren::forget(this, node);
}

void BasicGraphNode::unlink_children() noexcept {
  // Each child drops this node from its parents before the own set is emptied.
  for (BasicNode* child : m_children) child->remove_parent(this);
  clear_children();
}

// ---- PendingChildren ----------------------------------------------------------------------------

namespace {
// The scopes of the getters running now, by node. Used under the interpreter lock only.
HashMap<const BasicNode*, PendingChildren*>& pending_scopes() {
  // Allocated once and never deleted, so it is not destroyed with the other statics at exit.
  static auto* scopes = new HashMap<const BasicNode*, PendingChildren*>();
  return *scopes;
}
}  // namespace

// Takes over the node's current children for the getter's run and becomes the innermost scope for
// the node, keeping any earlier one in m_outer when the same node's getter nests.
PendingChildren::PendingChildren(BasicNode& node) : m_node(&node), m_children(node.take_children()), m_outer(nullptr) {
  // operator[] inserts a null slot when the node has no scope yet, so m_outer then becomes null.
  PendingChildren*& slot = pending_scopes()[m_node];
  m_outer = slot;
  slot = this;
}

PendingChildren::~PendingChildren() {
  auto& scopes = pending_scopes();
  // Restores the enclosing scope, or removes the entry when this was the only one; scopes must end
  // in reverse order of creation.
  if (m_outer != nullptr) {
    scopes[m_node] = m_outer;
  } else {
    scopes.erase(m_node);
  }
}

void PendingChildren::forget(const BasicNode* node, const BasicNode* child) noexcept {
  auto& scopes = pending_scopes();
  // Quick exit when no getter is running.
  if (scopes.empty()) return;
  auto it = scopes.find(node);
  if (it == scopes.end()) return;
  // Every nested scope of the node loses the child, not just the innermost.
  for (PendingChildren* scope = it->second; scope != nullptr; scope = scope->m_outer) scope->m_children.erase(child);
}

bool had_pending_child(const BasicNode* node, const BasicNode* child) noexcept {
  const auto& scopes = pending_scopes();
  auto it = scopes.find(node);
  // Only the innermost scope of the node is consulted.
  return it != scopes.end() && it->second->children().contains(child);
}

// ---- BUiNode ----------------------------------------------------------------------------

BUiNode::BUiNode() : m_refresh_emit(py::none()) {}

BUiNode::~BUiNode() {
  if (!Py_IsInitialized()) m_refresh_emit.release();  // never touch Python after finalisation
}

bool BUiNode::invalidate_local() {
  if (is_getter_guarded()) change_reaches_running_getter(*this);  // allowed only from another thread
  if (!is_valid()) return false;
  // Unlike the other nodes the value is kept; only the flags are cleared.
  m_state &= KEEP_ON_CHANGE;
  if (m_refresh_emit.is_none()) return false;  // no user interface watches this node yet
  py::object callback = m_refresh_emit;        // the callback may replace itself
  t_ui_called = true;
  // Outside any walk the callback runs at once, its error goes straight to the caller, and the
  // change-end hook follows.
  if (t_walk_depth == 0) {
    callback();
    change_ended();
    return false;
  }
  catch_all_but_unwind([&] { callback(); },
                       [] {
                         // Keeps the first error, except that an interrupt replaces an earlier
                         // error that was not one: an ordinary error, then an interrupt, then
                         // another ordinary error leaves the interrupt stored.
                         if (!t_callback_error ||
                             (!is_interrupt_error(t_callback_error) && is_interrupt_error(std::current_exception()))) {
                           t_callback_error = std::current_exception();  // the first error, or the first interrupt
                         }
                       });
  // Always false, so the walk never goes past a UI node to its parents.
  return false;
}

py::object BUiNode::exchange_change_end_hook(py::object hook) {
  // Checked before the global is touched, so a rejected hook leaves the old one in place.
  if (!hook.is_none() && PyCallable_Check(hook.ptr()) == 0) {
    throw type_error("set_change_end_hook: the hook must be callable or None");
  }
  // The stored strong reference passes to the returned object without a new incref, so the caller
  // now owns it.
  py::object previous =
      g_change_end_hook != nullptr ? py::reinterpret_steal<py::object>(g_change_end_hook) : py::none();
  // release() moves the new hook's reference into the global.
  g_change_end_hook = hook.is_none() ? nullptr : hook.release().ptr();
  return previous;
}

void BUiNode::change_ended() {
  // Runs only after a UI callback fired during this thread's change; the flag is cleared before
  // the call, so a change made by the hook starts from false.
  if (!t_ui_called) return;
  t_ui_called = false;
  if (g_change_end_hook == nullptr) return;
  // The owned copy keeps the hook alive for the whole call.
  py::object hook = py::reinterpret_borrow<py::object>(g_change_end_hook);  // it may replace itself
  hook();
}

}  // namespace vorn
