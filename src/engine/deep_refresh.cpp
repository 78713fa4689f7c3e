// Deep graphs after a change: the keys of values that others are computed from, the bottom-up
// refresh of stale inputs, and the errors a refresh keeps for the read that would have met them.
#include "engine/deep_refresh.hpp"
#include "linkage/detail/hash_map.hpp"

#include <vorn/cache.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace vorn {

namespace {

// How to read a value again: its object (held alive through the Python object that owns it, and
// kept as a pointer so that a refresh reads it without converting the Python object again), the
// trait and the arguments (null without; the kernel's choices and style-sheet tuples for those
// reads).
struct InputKey {
  py::object owner;
  BTraitable* obj;
  const BTrait* trait;
  py::object args;
};

// An error a refresh met computing a node, kept for the first read of that node in the scope.
struct KeptError {
  std::uint64_t scope;
  std::exception_ptr error;
};

// Used under the interpreter lock. Made once and never destroyed: nodes die late in the process.
HashMap<const BasicNode*, InputKey>& input_keys() {
  static auto* keys = new HashMap<const BasicNode*, InputKey>();
  return *keys;
}

HashMap<const BasicNode*, KeptError>& kept_errors() {
  static auto* errors = new HashMap<const BasicNode*, KeptError>();
  return *errors;
}

// Read on every computation of a value: the cheap thread-local model, as for the thread context.
#define VORN_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local RefreshScope* t_scope VORN_FAST_TLS = nullptr;
thread_local BasicNode* t_failed VORN_FAST_TLS = nullptr;      // the last node whose getter raised in a scope
thread_local BasicNode* t_failed_for VORN_FAST_TLS = nullptr;  // the consumer it was read for
#undef VORN_FAST_TLS
std::uint64_t g_scope_serial = 0;  // used under the interpreter lock

bool is_stale(const BasicNode* node) noexcept { return !node->is_valid() && !node->is_getter_guarded(); }

bool has_kept_error(const BasicNode* node, std::uint64_t scope) {
  auto& errors = kept_errors();
  if (errors.empty()) return false;
  auto it = errors.find(node);
  return it != errors.end() && it->second.scope == scope;
}

bool any_stale_child(const BasicNode& node) noexcept {
  const NodeSet* children = node.children();
  if (children == nullptr) return false;
  for (const BasicNode* child : *children) {
    if (is_stale(child)) return true;
  }
  return false;
}

// Where a read of a key in the refreshing cache stands: computed there (stale), with the inputs
// recorded for it there or, failing that, by the nearest ancestor that computed it (a scenario
// repeats what its parent did); or answered without a getter (valid, taken from an ancestor, a
// value set above, or a getter running now: the read itself waits or reports the cycle).
struct Standing {
  bool stale = false;
  const NodeSet* inputs = nullptr;
};

const NodeSet* recorded(const BasicNode* node) noexcept {
  const NodeSet* children = node != nullptr ? node->children() : nullptr;
  return children != nullptr && !children->empty() ? children : nullptr;
}

Standing standing(XCache& k, const BTraitable& obj, const BTrait* trait, const py::object* args) {
  const TID& tid = obj.tid();
  auto find = [&](const XCache& c) { return args ? c.find_node(tid, trait, *args) : c.find_node(tid, trait); };
  BasicNode* own = find(k);
  if (own != nullptr && (own->is_valid() || own->is_getter_guarded())) return {};
  if (const NodeSet* inputs = recorded(own)) return {true, inputs};
  if (k.shares_values() && (own == nullptr || !k.overrides(tid, trait, args)) &&
      k.find_shared_node(tid, trait, args) != nullptr) {
    return {};
  }
  for (const XCache* c = k.parent(); c != nullptr; c = c->parent()) {
    BasicNode* above = find(*c);
    if (above == nullptr) continue;
    if (above->is_set()) return {};  // imported
    if (const NodeSet* inputs = recorded(above)) return {true, inputs};
  }
  return {true, nullptr};
}

Standing standing(XCache& k, const InputKey& key) {
  return standing(k, *key.obj, key.trait, key.args ? &key.args : nullptr);
}

// Whether the walk below meets `node` for the first time. Following recorded inputs, a node with at
// most one consumer is met once (links are two-way: only a node that names it as a parent has it
// among its inputs), so only nodes read by several are remembered: most nodes of a long chain or a
// layered graph are not. A walk by key (a scenario judging inputs by the nodes of other caches)
// remembers every node.
bool first_visit(HashSet<const BasicNode*>& seen, const BasicNode* node, bool by_key) {
  const NodeSet* parents = by_key ? nullptr : node->parents();
  if (parents != nullptr && parents->size() <= 1) return true;
  return seen.insert(node).second;
}

// The keys of the stale values `top` was computed from, transitively, deepest first (post-order
// over the recorded inputs, each node once), with an explicit stack. A value whose refresh failed
// in this scope is not tried again; one without a key is passed through (its own inputs are
// refreshed; it is computed when read). Where the cache takes values from its ancestors, or `top`
// has no inputs recorded here, each input is judged by what a read of its key here would do.
std::vector<InputKey> stale_inputs(XCache* k, const BasicNode& top, const EvalKey& top_key, std::uint64_t scope) {
  std::vector<InputKey> order;
  if (has_kept_error(&top, scope)) return order;  // the read raises the kept error, nothing runs
  const NodeSet* first = recorded(&top);
  const bool by_key =
      k != nullptr && top_key.obj != nullptr && (k->shares_values() || (first == nullptr && k->parent()));
  if (by_key) {
    py::object args = top_key.args ? py::reinterpret_borrow<py::object>(*top_key.args) : py::object();
    first = standing(*k, *top_key.obj, top_key.trait, top_key.args ? &args : nullptr).inputs;
  }
  if (first == nullptr) return order;
  if (!by_key && !any_stale_child(top)) return order;
  const auto& keys = input_keys();
  struct Step {
    const BasicNode* node;
    const NodeSet* inputs;
    std::size_t next;
  };
  std::vector<Step> stack{{&top, first, 0}};
  HashSet<const BasicNode*> seen{&top};
  while (!stack.empty()) {
    Step& step = stack.back();
    if (step.inputs != nullptr && step.next < step.inputs->size()) {
      const BasicNode* child = (*step.inputs)[step.next++];
      auto it = by_key ? keys.find(child) : keys.end();
      if (it == keys.end() && !is_stale(child)) continue;  // valid, set or being computed: nothing below
      if (!first_visit(seen, child, by_key) || has_kept_error(child, scope)) continue;
      if (it != keys.end()) {
        const Standing s = standing(*k, it->second);
        if (s.stale) stack.push_back({child, s.inputs, 0});
      } else {
        stack.push_back({child, recorded(child), 0});
      }
      continue;
    }
    const BasicNode* done = step.node;
    stack.pop_back();
    if (done == &top) continue;
    auto it = keys.find(done);
    if (it != keys.end()) order.push_back(it->second);
  }
  return order;
}

void read_key(BTraitableProcessor& p, const InputKey& key) {
  BTraitable& obj = *key.obj;
  const BTrait& t = *key.trait;
  if (!key.args) {
    p.get_value(obj, t);
  } else if (key.args.ptr() == PyLinkage::choices_args().ptr()) {
    p.get_choices(obj, t);
  } else if (key.args.ptr() == PyLinkage::style_sheet_args().ptr()) {
    p.get_style_sheet(obj, t);
  } else {
    p.get_value(obj, t, py::reinterpret_borrow<py::tuple>(key.args));
  }
}

// While the refresh reads: a consumer on the processor's stack that keeps no links (the evaluator
// links nothing to it; anything linked otherwise is unlinked after each read), so that nothing
// read becomes an input of the value below it.
class DetachedReads {
 public:
  explicit DetachedReads(BTraitableProcessor& p) : m_p(p), m_outer(t_refresh_reader) {
    m_p.exec_stack().push_back(&m_consumer);
    t_refresh_reader = &m_consumer;
  }
  DetachedReads(const DetachedReads&) = delete;
  DetachedReads& operator=(const DetachedReads&) = delete;
  ~DetachedReads() {
    t_refresh_reader = m_outer;
    BTraitableProcessor::ExecStack& stack = m_p.exec_stack();
    for (std::size_t i = stack.size(); i-- > 0;) {
      if (stack[i] == &m_consumer) {
        stack.resize(i);
        break;
      }
    }
    m_consumer.unlink();
  }
  BasicNode* consumer() noexcept { return &m_consumer; }
  void unlink() noexcept { m_consumer.unlink_children(); }

 private:
  BTraitableProcessor& m_p;
  const BasicNode* m_outer;
  BasicGraphNode m_consumer;
};

// Keeps the error being handled for the node whose computation raised it, when that node was
// read for `consumer` (an error raised before any getter ran is met again by the plain read).
void keep_current_error(const RefreshScope& scope, const BasicNode* consumer) {
  if (BasicNode* failed = RefreshScope::take_failed(consumer)) {
    kept_errors()[failed] = KeptError{scope.id(), std::current_exception()};
  }
}

// One refreshed read. An error of the value's own computation (an Exception, not an interrupt) is
// kept for the read that would have met it; anything else ends the refresh and the read above.
void refresh_one(BTraitableProcessor& p, const InputKey& key, const RefreshScope& scope, BasicNode* consumer) {
  RefreshScope::take_failed(consumer);  // nothing left over from an earlier read
  try {
    read_key(p, key);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    keep_current_error(scope, consumer);
  } catch (std::exception&) {
    keep_current_error(scope, consumer);
  }
}

// The errors kept by a scope that ends, unused: dropped (outside the map, which their release
// may reach through node destructors).
void drop_kept_errors(std::uint64_t scope) {
  auto& errors = kept_errors();
  if (errors.empty()) return;
  std::vector<std::exception_ptr> dropped;
  for (auto it = errors.begin(); it != errors.end();) {
    if (it->second.scope == scope) {
      dropped.push_back(std::move(it->second.error));
      errors.erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace

thread_local const BasicNode* t_refresh_reader __attribute__((tls_model("initial-exec"))) = nullptr;

void remember_input_key(const BasicNode& node, const EvalKey& key) {
  if (key.obj == nullptr || key.trait == nullptr) return;
  auto& keys = input_keys();
  if (keys.contains(&node)) return;
  py::object owner = key.obj->py_self();
  // Only an object that its Python object owns can be held alive from here.
  if (!reinterpret_cast<py::detail::instance*>(owner.ptr())->owned) return;
  py::object args = key.args != nullptr ? py::reinterpret_borrow<py::object>(*key.args) : py::object();
  BTraitable* obj = &owner.cast<BTraitable&>();
  keys.emplace(&node, InputKey{std::move(owner), obj, key.trait, std::move(args)});
}

void forget_refresh_state(const BasicNode* node) noexcept {
  auto& keys = input_keys();
  if (!keys.empty()) {
    auto it = keys.find(node);
    if (it != keys.end()) {
      InputKey dead = std::move(it->second);
      keys.erase(it);
      if (!Py_IsInitialized()) {  // never touch Python after finalisation
        dead.owner.release();
        dead.args.release();
      }
    }  // released here, with the map consistent again
  }
  auto& errors = kept_errors();
  if (!errors.empty()) {
    auto it = errors.find(node);
    if (it != errors.end()) {
      std::exception_ptr dead = std::move(it->second.error);
      errors.erase(it);
    }
  }
}

bool deep_on_this_thread() { return ThreadContext::current_context().evaluating.size() >= kRefreshDepth; }

// ---- RefreshScope ----------------------------------------------------------------------------

RefreshScope::RefreshScope() noexcept : m_outer(t_scope), m_id(t_scope ? t_scope->m_id : ++g_scope_serial) {
  t_scope = this;
}

RefreshScope::~RefreshScope() {
  t_scope = m_outer;
  if (m_outer == nullptr) drop_kept_errors(m_id);
}

RefreshScope* RefreshScope::active() noexcept { return t_scope; }

void RefreshScope::note_failed(BasicNode& node, BasicNode* consumer) noexcept {
  t_failed = &node;
  t_failed_for = consumer;
}

BasicNode* RefreshScope::take_failed(const BasicNode* consumer) noexcept {
  BasicNode* node = t_failed_for == consumer ? t_failed : nullptr;
  t_failed = nullptr;
  t_failed_for = nullptr;
  return node;
}

// ---- the refresh ----------------------------------------------------------------------------

bool refresh_recorded_inputs(BTraitableProcessor& p, const BasicNode& node, const EvalKey& key) {
  RefreshScope* scope = t_scope;
  if (scope == nullptr) return false;
  const std::vector<InputKey> order = stale_inputs(p.cache(), node, key, scope->id());
  if (order.empty()) return false;
  DetachedReads reads(p);
  for (const InputKey& input : order) {
    refresh_one(p, input, *scope, reads.consumer());
    reads.unlink();
  }
  return true;
}

void raise_refresh_error(BasicNode& node, BasicNode* consumer) {
  RefreshScope* scope = t_scope;
  auto& errors = kept_errors();
  if (scope == nullptr || errors.empty()) return;
  auto it = errors.find(&node);
  if (it == errors.end() || it->second.scope != scope->id()) return;
  std::exception_ptr error = std::move(it->second.error);
  errors.erase(it);
  RefreshScope::note_failed(node, consumer);
  std::rethrow_exception(error);
}

}  // namespace vorn
