// Trait processors and the shared evaluator of graph nodes.
#include "engine/detail/trait_processor.hpp"
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include "engine/deep_refresh.hpp"
#include "engine/pending_children.hpp"

#include <fmt/format.h>

namespace vorn {

namespace {

XCache& cache_of(const BTraitableProcessor& p) {
  XCache* cache = p.cache();
  if (cache == nullptr) throw runtime_error("the traitable processor has no cache");
  return *cache;
}

BasicNode* find_in(const ObjectCache& oc, const BTrait& t, const py::tuple* args) {
  return args ? oc.find_node(&t, *args) : oc.find_node(&t);
}

// On graph, values live in graph nodes, which record their links: a cache whose default kind is
// a plain node (a root made for off-graph use, taken over by an on-graph processor) still gets
// graph nodes from on-graph operations, so that dependencies are never silently lost.
NodeKind graph_node_type(const XCache& k) noexcept {
  const NodeKind type = k.default_node_type();
  return type >= NodeKind::BASIC_GRAPH ? type : NodeKind::BASIC_GRAPH;
}

BasicNode* first_set_or_invalid_above(const XCache& k, const TID& tid, const BTrait& t, const py::tuple* args) {
  return args ? k.find_set_or_invalid_node_in_parents(tid, &t, *args, true)
              : k.find_set_or_invalid_node_in_parents(tid, &t, true);
}

}  // namespace

namespace {

// Drops the node (and anything a misbehaving getter left above it) from the execution stack.
void pop_to(BTraitableProcessor::ExecStack& stack, std::size_t depth) noexcept {
  if (stack.size() > depth) stack.resize(depth);
}

// The node `find` gives, once no getter runs for it: a value another thread computes is waited
// for (then the node is looked up again: it may be gone meanwhile); one that this thread computes
// further down raises the cycle error.
template <class Find>
BasicNode* settled(Find&& find, const EvalKey& key) {
  BasicNode* node = find();
  while (!node->is_valid() && node->is_getter_guarded() && await_evaluation(*node, key)) node = find();
  return node;
}

// Parent sets up to this size are searched faster than the running getters are looked up.
constexpr std::size_t kManyConsumers = 16;

// Links a running getter's node to a node it read. A getter that read the node before still has
// it among the children its evaluation set aside, and the node still names it as a parent: for a
// node read by many consumers (one input of a fan-out) only the child side is linked again, and
// the node's large parent set is not searched.
void link_consumer(BasicNode& node, BasicNode& consumer) {
  const NodeSet* parents = node.parents();
  if (parents != nullptr && parents->size() > kManyConsumers && had_pending_child(&consumer, &node)) {
    consumer.add_child(&node);
    return;
  }
  node.add_parent(&consumer);
}

// Links a value read to the node computed from it. A computed value gets its first consumer: its
// key is remembered, so that a deep re-evaluation can refresh it before that consumer runs. A value
// computed from nothing (a default, a getter that read no value) needs no refresh: reading it runs
// one getter that nests no further, so its key is not kept. A refresh's own reads link nothing.
inline void link_input(BasicNode& node, const EvalKey& key, BasicNode& consumer) {
  if (is_refresh_reader(consumer)) [[unlikely]]
    return;
  const NodeSet* consumers = node.parents();
  if (consumers != nullptr && consumers->empty() && !node.is_set()) [[unlikely]] {
    const NodeSet* inputs = node.children();
    if (inputs != nullptr && !inputs->empty()) remember_input_key(node, key);
  }
  link_consumer(node, consumer);
}

}  // namespace

py::object evaluate_node(BTraitableProcessor& p, BasicNode& node, const EvalKey& key,
                         FunctionRef<py::object()> getter) {
  BTraitableProcessor::ExecStack& stack = p.exec_stack();
  BasicNode* consumer = stack.empty() ? nullptr : stack.back();
  py::object result;
  if (node.is_valid()) {
    result = node.value();
  } else {
    if (RefreshScope::active() != nullptr) [[unlikely]]
      raise_refresh_error(node, consumer);
    const std::size_t depth = stack.size();
    stack.push_back(&node);
    PendingChildren previous(node);
    bool changed = false;
    {
      Evaluation running(&node, key);  // the guard bit and this thread's frame, until the scope ends
      try {
        result = getter();
      } catch (...) {
        if (RefreshScope::active() != nullptr) RefreshScope::note_failed(node, consumer);
        pop_to(stack, depth);
        // The former children still name the node as their parent: keep the links two-way.
        for (BasicNode* child : previous.children()) node.add_child(child);
        throw;
      }
      changed = running.changed();
    }
    // A value it read changed on another thread meanwhile: the result goes to this reader only,
    // the node stays as that change left it (invalid, or set).
    if (!changed) node.assign(result);
    const NodeSet* now = node.children();
    for (BasicNode* child : previous.children()) {
      if (now == nullptr || !now->contains(child)) child->remove_parent(&node);
    }
    pop_to(stack, depth);
    if (XCache* cache = p.cache()) cache->touch();  // its links changed: scenarios below look again
  }
  if (consumer != nullptr && !node.is_not_a_dependency()) link_input(node, key, *consumer);
  return result;
}

py::object evaluate_node(BTraitableProcessor& p, BasicNode& node, FunctionRef<py::object()> getter) {
  const EvalKey key{};
  return evaluate_node(p, *settled([&] { return &node; }, key), key, getter);
}

// ---- BTraitProcessor ----------------------------------------------------------------------------

py::object BTraitProcessor::get_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                                const py::tuple* args) {
  XCache& k = cache_of(p);
  ObjectCache* own = k.find_or_create_object_cache(obj);  // origin test, lazy load, entry in k
  for (const XCache* c = &k; c != nullptr; c = c->parent()) {
    ObjectCache* oc = c == &k ? own : c->find_object_cache(obj.tid());
    BasicNode* node = oc ? find_in(*oc, t, args) : nullptr;
    if (node == nullptr || node->is_valid_and_not_set()) continue;
    if (node->is_set()) return node->value();
    break;  // an invalid node stops the search
  }
  py::object result;
  {
    Evaluation running(nullptr, EvalKey{&obj, &t, args}, &k);  // off graph: for cycle detection only
    result = t.wrapper_f_get(obj, args);
  }
  if (!t.flags_on(TraitFlags::OFFGRAPH_SET)) return result;
  set_value_off_graph(p, obj, t, result, args);
  return result;
}

namespace {

// A read in a scenario that shares its ancestors' values: the ancestor's node whose value it
// takes, or null when the value is held or computed here.
[[gnu::noinline]] BasicNode* shared_node(XCache& k, BTraitable& obj, const BTrait& t, const py::tuple* args) {
  ObjectCache* at_origin = nullptr;
  ObjectCache* own = k.find_object_cache_checked(obj, &at_origin);
  BasicNode* mine = own ? find_in(*own, t, args) : nullptr;
  if (mine != nullptr && (mine->is_valid() || mine->is_getter_guarded())) return nullptr;
  if (mine != nullptr && k.overrides(obj.tid(), &t, args)) return nullptr;
  if (BasicNode* shared = k.find_shared_node(obj.tid(), &t, args, obj.origin_pointer(), at_origin)) return shared;
  // Computed here: a new node, or an invalid one that hides nothing, takes a value set above.
  if (mine == nullptr) {
    mine = args ? k.find_or_create_node(obj, t, graph_node_type(k), *args, false)
                : k.find_or_create_node(obj, t, graph_node_type(k), false);
  }
  if (BasicNode* set_above = k.set_node_above(obj.tid(), &t, args)) mine->set_imported_quietly(set_above->value());
  return nullptr;
}

// The ancestor's value, linked to the node being computed in the scenario (so that a change of it
// in the ancestor reaches that node), which is tagged as one that read from an ancestor.
[[gnu::noinline]] py::object take_shared(BTraitableProcessor& p, const XCache& k, BasicNode& shared,
                                         const EvalKey& key) {
  BTraitableProcessor::ExecStack& stack = p.exec_stack();
  BasicNode* consumer = stack.empty() ? nullptr : stack.back();
  py::object value = shared.value();
  if (consumer != nullptr && !shared.is_not_a_dependency()) {
    link_input(shared, key, *consumer);
    consumer->set_borrower_tag(k.sharing_tag());
  }
  return value;
}

// A read deep in the thread's stack: the stale values the node was computed from are brought up to
// date first, bottom-up (the node is looked up again afterwards: getters ran meanwhile).
template <class Find, class Getter>
[[gnu::noinline]] py::object get_refreshed(BTraitableProcessor& p, BasicNode* node, Find& find, const EvalKey& key,
                                           Getter& getter) {
  RefreshScope scope;
  if (refresh_recorded_inputs(p, *node, key)) node = settled(find, key);
  return evaluate_node(p, *node, key, getter);
}

// The on-graph read: in a sharing scenario the value may come from an ancestor (one load and a
// branch otherwise); then the node of this cache, computed when invalid.
template <class Getter>
inline py::object read_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::tuple* args,
                                Getter&& getter) {
  const EvalKey key{&obj, &t, args};
  XCache* cache = p.cache();
  if (cache != nullptr && cache->shares_values()) [[unlikely]] {
    if (BasicNode* shared = shared_node(*cache, obj, t, args)) return take_shared(p, *cache, *shared, key);
  }
  auto find = [&] {
    XCache& k = cache_of(p);
    return args ? k.find_or_create_node(obj, t, graph_node_type(k), *args, true)
                : k.find_or_create_node(obj, t, graph_node_type(k), true);
  };
  BasicNode* node = settled(find, key);
  if (!node->is_valid() && deep_on_this_thread()) [[unlikely]]
    return get_refreshed(p, node, find, key, getter);
  return evaluate_node(p, *node, key, getter);
}

}  // namespace

py::object BTraitProcessor::get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                               const py::tuple* args) {
  return read_on_graph(p, obj, t, args, [&] { return t.wrapper_f_get(obj, args); });
}

// The read of get_value_on_graph for a node that is valid, with no running getter to link it to: the
// same node and the same value, found through the object's remembered object cache and the
// reader's hint instead of the two table lookups.
py::object BTraitableProcessor::cached_value(const BTraitable& obj, const BTrait& t, ReadHint& hint) {
  // A getter running under this processor may be the reader: get_value links the value to it.
  // (Checked for every thread at once: two loads, where finding this thread's stack takes a call.)
  if (!m_exec_stack.empty() || !m_other_exec_stacks.empty()) return {};
  const BTraitProcessor* proc = t.proc();
  if (!m_graph_reads || proc == nullptr || !proc->reads_processor_cache()) return {};
  XCache* cache = m_cache;
  if (cache == nullptr || cache->shares_values()) return {};
  // Most objects live in the cache that reads them: their origin test is one comparison.
  const bool at_origin = obj.origin_pointer() == cache && obj.origin_generation() == cache->generation();
  if (!at_origin && !cache->is_descendent_of_origin(obj)) return {};
  ObjectCache* oc = cache->remembered_object_cache(obj);
  if (oc == nullptr) return {};
  BasicNode* node = hint.node;
  if (hint.object_cache != oc || hint.cache != cache || hint.stamp != cache->struct_stamp()) {
    node = oc->find_node(&t);
    if (node == nullptr) return {};
    hint = ReadHint{cache, cache->struct_stamp(), oc, node};
  }
  if (!node->is_valid()) return {};
  return node->value();
}

py::object BTraitProcessor::get_choices_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t) {
  return read_on_graph(p, obj, t, &PyLinkage::choices_args(), [&] { return t.wrapper_f_choices(obj); });
}

py::object BTraitProcessor::get_style_sheet_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t) {
  return read_on_graph(p, obj, t, &PyLinkage::style_sheet_args(), [&] { return t.wrapper_f_style_sheet(obj); });
}

void BTraitProcessor::place_shadow(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::tuple* args,
                                   NodeKind type) {
  XCache& k = cache_of(p);
  if (args != nullptr) {
    k.find_or_create_node(obj, t, type, *args, false);
    return;
  }
  ObjectCache* oc = k.find_or_create_object_cache(obj);
  if (oc->find_node(&t) == nullptr) {
    oc->store_node(&t, t.create_node(type));
    k.touch();
  }
}

void BTraitProcessor::invalidate_in_parents(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                            const py::tuple* args, NodeKind type) {
  XCache& k = cache_of(p);
  BasicNode* decisive =
      k.shares_values() ? k.set_node_above(obj.tid(), &t, args) : first_set_or_invalid_above(k, obj.tid(), t, args);
  const bool hides = decisive != nullptr && decisive->is_set();
  if (hides) place_shadow(p, obj, t, args, type);
  k.after_change(obj.tid(), &t, args, hides);
}

void BTraitProcessor::invalidate_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                                 const py::tuple* args) {
  XCache& k = cache_of(p);
  args ? k.remove_node(obj.tid(), &t, *args) : k.remove_node(obj.tid(), &t);
  invalidate_in_parents(p, obj, t, args, k.default_node_type());
}

void BTraitProcessor::invalidate_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                                const py::tuple* args) {
  XCache& k = cache_of(p);
  ObjectCache* oc = k.find_or_create_object_cache(obj);  // origin test, lazy load, entry in k
  if (BasicNode* node = find_in(*oc, t, args)) {
    bool hides = node->is_set();
    node->invalidate();
    // A scenario's node over a value set above hides it from now on.
    if (!hides && k.shares_values()) hides = k.set_node_above(obj.tid(), &t, args) != nullptr;
    k.after_change(obj.tid(), &t, args, hides);
    return;
  }
  invalidate_in_parents(p, obj, t, args, graph_node_type(k));
}

py::object BTraitProcessor::set_node(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::object& value,
                                     const py::tuple* args, NodeKind type) {
  XCache& k = cache_of(p);
  BasicNode* node = nullptr;
  if (args != nullptr) {
    node = k.find_or_create_node(obj, t, type, *args, false);
  } else {
    ObjectCache* oc = k.find_or_create_object_cache(obj);
    node = oc->find_node(&t);
    if (node == nullptr) {
      node = oc->store_node(&t, t.create_node(type));
      k.touch();
    }
  }
  node->set(value);
  k.after_change(obj.tid(), &t, args, true);
  return PyLinkage::RC_TRUE();
}

py::object BTraitProcessor::set_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                                const py::object& value, const py::tuple* args) {
  return set_node(p, obj, t, value, args, cache_of(p).default_node_type());
}

py::object BTraitProcessor::set_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                               const py::object& value, const py::tuple* args) {
  return set_node(p, obj, t, value, args, graph_node_type(cache_of(p)));
}

// ---- EvalOnceProc ----------------------------------------------------------------------------

BasicNode& EvalOnceProc::node(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  XCache* origin = obj.origin_cache();
  return args ? *origin->find_or_create_node(obj, t, NodeKind::BASIC, *args, true)
              : *origin->find_or_create_node(obj, t, NodeKind::BASIC, true);
}

py::object EvalOnceProc::get(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  const EvalKey key{&obj, &t, args};
  BasicNode* n = settled([&] { return &node(obj, t, args); }, key);
  if (n->is_valid()) return n->value();
  py::object result;
  {
    Evaluation running(n, key);  // computed once: a second thread waits, a getter reading it is a cycle
    result = t.wrapper_f_get(obj, args);
  }
  node(obj, t, args).assign(result);  // looked up again: the getter may have changed the cache
  return result;
}

[[noreturn]] static void eval_once_refused(const BTraitable& obj, const BTrait& t) {
  throw type_error(fmt::format("Trying to modify EVAL_ONCE trait {}.{}", obj.my_class()->cpp_name(), t.cpp_name()));
}

py::object EvalOnceProc::set(BTraitable& obj, const BTrait& t, const py::object& value, const py::tuple* args) {
  BasicNode& n = node(obj, t, args);
  if (n.is_valid()) eval_once_refused(obj, t);
  n.assign(value);
  return PyLinkage::RC_TRUE();
}

py::object EvalOnceProc::get_value_off_graph(BTraitableProcessor&, BTraitable& obj, const BTrait& t,
                                             const py::tuple* args) {
  return get(obj, t, args);
}
py::object EvalOnceProc::get_value_on_graph(BTraitableProcessor&, BTraitable& obj, const BTrait& t,
                                            const py::tuple* args) {
  return get(obj, t, args);
}
void EvalOnceProc::invalidate_value_off_graph(BTraitableProcessor&, BTraitable& obj, const BTrait& t,
                                              const py::tuple* args) {
  if (node(obj, t, args).is_valid()) eval_once_refused(obj, t);
}
py::object EvalOnceProc::set_value_off_graph(BTraitableProcessor&, BTraitable& obj, const BTrait& t,
                                             const py::object& value, const py::tuple* args) {
  return set(obj, t, value, args);
}
py::object EvalOnceProc::set_value_on_graph(BTraitableProcessor&, BTraitable& obj, const BTrait& t,
                                            const py::object& value, const py::tuple* args) {
  return set(obj, t, value, args);
}

}  // namespace vorn
