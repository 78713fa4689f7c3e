// Dependency nodes: cached values with a state word and, for graph kinds, links to the nodes
// they read (children) and the nodes that read them (parents).
#pragma once

#include <vorn/common.hpp>
#include <vorn/flag_enum.hpp>

#include <cstring>

namespace vorn {

class BasicNode;

// A sorted set of node pointers kept in a small vector: binary-search membership, stable
// (pointer) order, no allocation for zero or one element. Links never own their nodes.
class NodeSet {
 public:
  NodeSet() noexcept : m_one(nullptr) {}
  NodeSet(const NodeSet& other);
  NodeSet(NodeSet&& other) noexcept;
  NodeSet& operator=(const NodeSet& other);
  NodeSet& operator=(NodeSet&& other) noexcept;
  ~NodeSet() { release(); }

  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  BasicNode* operator[](std::size_t i) const noexcept { return data()[i]; }
  BasicNode* const* begin() const noexcept { return data(); }
  BasicNode* const* end() const noexcept { return data() + m_size; }
  bool contains(const BasicNode* node) const noexcept;
  bool insert(BasicNode* node);  // false when already present
  bool erase(const BasicNode* node) noexcept;
  void clear() noexcept;

 private:
  BasicNode** data() noexcept { return m_cap <= 1 ? &m_one : m_heap; }
  BasicNode* const* data() const noexcept { return m_cap <= 1 ? &m_one : m_heap; }
  std::size_t lower_bound(const BasicNode* node) const noexcept;
  void release() noexcept;

  union {
    BasicNode* m_one;
    BasicNode** m_heap;
  };
  std::uint32_t m_size = 0;
  std::uint32_t m_cap = 1;  // 1: the single inline slot is used
};

// Node kinds (Python: NODE_TYPE, the same integers). BASIC_GRAPH and the kinds after it record
// what they read: `kind >= NodeKind::BASIC_GRAPH` asks for a graph kind.
enum class NodeKind : int { BASIC = 0, TREE = 1, BASIC_GRAPH = 2, BASIC_UI = 3, GRAPH = 4 };

// The state word of a node: flag bits, 32 bits wide.
enum class NodeState : std::uint32_t {
  NONE = 0,
  VALID = 1,
  SET = 2,
  IMPORTED = 4,
  GETTER_GUARD = 8,
  NOT_A_DEPENDENCY = 16,
  KEEP_ON_CHANGE = GETTER_GUARD | NOT_A_DEPENDENCY,  // 24
};
template <>
inline constexpr bool enable_flag_ops<NodeState> = true;

// The root node kind: a value and a state word; no links.
class BasicNode {
 public:
  // State bits.
  static constexpr NodeState VALID = NodeState::VALID;
  static constexpr NodeState SET = NodeState::SET;
  static constexpr NodeState IMPORTED = NodeState::IMPORTED;
  static constexpr NodeState GETTER_GUARD = NodeState::GETTER_GUARD;
  static constexpr NodeState NOT_A_DEPENDENCY = NodeState::NOT_A_DEPENDENCY;
  static constexpr NodeState KEEP_ON_CHANGE = NodeState::KEEP_ON_CHANGE;

  BasicNode();  // value is XNone: needs the linkage
  // A node is where it is linked: a copy would carry links its peers do not know of.
  BasicNode(const BasicNode&) = delete;
  BasicNode& operator=(const BasicNode&) = delete;
  virtual ~BasicNode();

  // A new node of the given type, owned by the caller; TypeError for an unknown type.
  static BasicNode* create(NodeKind kind);
  virtual NodeKind node_type() const noexcept { return NodeKind::BASIC; }

  py::object value() const { return m_value; }
  PyObject* value_ptr() const noexcept { return m_value.ptr(); }
  void assign(py::object value) {
    m_value = std::move(value);
    m_state |= VALID;
  }
  void assign_value(py::object value) { m_value = std::move(value); }
  virtual void set(py::object value);
  // Invalidates the node and, for tree and graph kinds, every consumer computed from it.
  void invalidate();
  void set_imported(py::object value) {
    set(std::move(value));
    m_state |= IMPORTED;
  }
  // The import into a node that is new or invalid: its consumers are invalid already, or computing
  // the read that imports (which a change would refuse), so none is told.
  void set_imported_quietly(py::object value) {
    BasicNode::set(std::move(value));
    m_state |= IMPORTED;
  }
  void make_valid() noexcept { m_state |= VALID; }
  void make_invalid() noexcept { m_state &= ~(VALID | SET); }

  NodeState state() const noexcept { return m_state; }
  void set_state(NodeState state) noexcept { m_state = state; }
  bool is_valid() const noexcept { return any(m_state & VALID); }
  bool is_set() const noexcept { return (m_state & ~KEEP_ON_CHANGE) == (VALID | SET); }
  // Valid but not explicitly set: computed, or imported from an ancestor's set value.
  bool is_valid_and_not_set() const noexcept { return is_valid() && !is_set(); }
  bool is_getter_guarded() const noexcept { return any(m_state & GETTER_GUARD); }
  bool is_not_a_dependency() const noexcept { return any(m_state & NOT_A_DEPENDENCY); }
  void set_getter_guard(bool on) noexcept { on ? m_state |= GETTER_GUARD : m_state &= ~GETTER_GUARD; }
  void set_not_a_dependency(bool on) noexcept { on ? m_state |= NOT_A_DEPENDENCY : m_state &= ~NOT_A_DEPENDENCY; }
  void throw_if_getter_guarded() const;

  // A node of a scenario cache that shares its ancestors' values and has read one of them: the
  // tag of that cache (0 for every other node). Walks through an ancestor's consumers tell by it
  // which cache a consumer belongs to. Kept in the padding after the state word.
  std::uint32_t borrower_tag() const noexcept { return m_borrower_tag; }
  void set_borrower_tag(std::uint32_t tag) noexcept { m_borrower_tag = tag; }

  // Links; the basic kind has none.
  virtual const NodeSet* children() const noexcept { return nullptr; }
  // Moves the child set out (leaving it empty); the basic and tree kinds have none.
  virtual NodeSet take_children() noexcept { return NodeSet(); }
  virtual void clear_children() noexcept {}
  virtual void remove_child(const BasicNode*) noexcept {}
  virtual void add_child(BasicNode*) {}
  virtual void unlink_children() noexcept {}
  virtual const NodeSet* parents() const noexcept { return nullptr; }
  virtual void clear_parents() noexcept {}
  virtual void remove_parent(const BasicNode*) noexcept {}
  virtual void add_parent(BasicNode*) {}
  virtual void unlink_parents() noexcept {}
  virtual void unlink() noexcept {}
  virtual bool is_successor_of(const BasicNode*) const { return false; }

  // Invalidates every consumer (parent) that is computed or whose getter runs, depth first,
  // with an explicit stack: the depth of the graph never reaches the C++ stack.
  // When UI nodes called back during the outermost walk, the change-end hook runs afterwards
  // (see BUiClass::set_change_end_hook).
  void invalidate_parents() const;

 protected:
  // The node's own part of invalidate(). Returns true when its parents must be visited.
  virtual bool invalidate_local();
  void drop_value();

  py::object m_value;
  NodeState m_state = NodeState::NONE;
  std::uint32_t m_borrower_tag = 0;

 private:
  // One invalidation walk from `start`, depth first over its consumers.
  static void walk_parents(const BasicNode& start);
};

// A node that knows its consumers.
class TreeNode : public BasicNode {
 public:
  NodeKind node_type() const noexcept override { return NodeKind::TREE; }
  void set(py::object value) override;

  const NodeSet* parents() const noexcept override { return &m_parents; }
  void clear_parents() noexcept override { m_parents.clear(); }
  void remove_parent(const BasicNode* node) noexcept override { m_parents.erase(node); }
  void add_parent(BasicNode* node) override;
  void unlink_parents() noexcept override;
  void unlink() noexcept override { unlink_parents(); }
  bool is_successor_of(const BasicNode* node) const override;

 protected:
  bool invalidate_local() override;

  NodeSet m_parents;
};

// A node that also knows what it read.
class BasicGraphNode : public TreeNode {
 public:
  NodeKind node_type() const noexcept override { return NodeKind::BASIC_GRAPH; }
  const NodeSet* children() const noexcept override { return &m_children; }
  NodeSet take_children() noexcept override { return std::move(m_children); }
  void clear_children() noexcept override { m_children.clear(); }
  void remove_child(const BasicNode* node) noexcept override;
  void add_child(BasicNode* node) override { m_children.insert(node); }
  void unlink_children() noexcept override;
  void unlink() noexcept override {
    unlink_children();
    unlink_parents();
  }

 protected:
  NodeSet m_children;
};

// The graph node made by on-graph caches.
class GraphNode : public BasicGraphNode {
 public:
  NodeKind node_type() const noexcept override { return NodeKind::GRAPH; }
};

// A graph node that calls a user interface back when invalidated; it does not propagate.
class BUiNode : public BasicGraphNode {
 public:
  // The change-end hook (BUiClass::set_change_end_hook): swapped, and called when due.
  static py::object exchange_change_end_hook(py::object hook);
  static void change_ended();

  BUiNode();
  BUiNode(const BUiNode&) = delete;
  BUiNode& operator=(const BUiNode&) = delete;
  ~BUiNode() override;
  NodeKind node_type() const noexcept override { return NodeKind::BASIC_UI; }
  void set_refresh_emit(py::object callback) { m_refresh_emit = std::move(callback); }
  const py::object& refresh_emit() const noexcept { return m_refresh_emit; }

 protected:
  bool invalidate_local() override;

 private:
  py::object m_refresh_emit;
};

// The children a node had before its getter started running, kept apart while the getter runs
// (the evaluator compares them with what the getter read). A child deleted meanwhile leaves them
// too, so that none of them is ever a dangling pointer. Scopes nest (one per running getter).
class PendingChildren {
 public:
  explicit PendingChildren(BasicNode& node);  // moves the node's children here
  PendingChildren(const PendingChildren&) = delete;
  PendingChildren& operator=(const PendingChildren&) = delete;
  ~PendingChildren();
  NodeSet& children() noexcept { return m_children; }
  // Called when a child of `node` is unlinked from it.
  static void forget(const BasicNode* node, const BasicNode* child) noexcept;

 private:
  const BasicNode* m_node;
  NodeSet m_children;
  PendingChildren* m_outer;  // an earlier scope of the same node (a getter that reads itself)
};

// Releases a node that may be linked: unlinks it first.
struct NodeDeleter {
  void operator()(BasicNode* node) const noexcept {
    if (node == nullptr) return;
    node->unlink();
    delete node;
  }
};

}  // namespace vorn
