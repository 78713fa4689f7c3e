// Trait processors: the stateless strategies that get, set and invalidate one trait's values in
// the calling traitable processor's cache, and the shared evaluator of graph nodes.
#pragma once

#include <vorn/common.hpp>
#include <vorn/evaluation.hpp>

namespace vorn {

class BasicNode;
class BTrait;
enum class NodeKind : int;  // <vorn/nodes.hpp>
class BTraitable;
class BTraitableProcessor;

class BTraitProcessor {
 public:
  virtual ~BTraitProcessor() = default;
  // A new processor of the same kind (trait copies own their own processor).
  virtual BTraitProcessor* clone() const { return new BTraitProcessor(*this); }
  // Whether an on-graph read finds the value in a graph node of the processor's cache.
  bool reads_processor_cache() const noexcept { return m_reads_processor_cache; }

  // Each operation takes an optional view of the argument tuple of a value read with arguments
  // (null: the value without arguments).
  virtual py::object get_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                         const py::tuple* args);
  virtual py::object get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                        const py::tuple* args);
  virtual void invalidate_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                          const py::tuple* args);
  virtual void invalidate_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                         const py::tuple* args);
  virtual py::object set_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                         const py::object& value, const py::tuple* args);
  virtual py::object set_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                        const py::object& value, const py::tuple* args);

  py::object get_choices_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t);
  py::object get_style_sheet_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t);

 protected:
  // The shadow node an invalidation leaves in the processor's cache over an ancestor's set value.
  void place_shadow(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::tuple* args, NodeKind type);
  void invalidate_in_parents(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::tuple* args,
                             NodeKind type);

  bool m_reads_processor_cache = true;
  // Stores a value as set in the processor's cache (a new node is of the given kind).
  py::object set_node(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::object& value,
                      const py::tuple* args, NodeKind type);
};

// Traits flagged EVAL_ONCE: computed at most once per object, in the object's origin cache.
class EvalOnceProc : public BTraitProcessor {
 public:
  EvalOnceProc() noexcept { m_reads_processor_cache = false; }
  BTraitProcessor* clone() const override { return new EvalOnceProc(*this); }

  py::object get_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                 const py::tuple* args) override;
  py::object get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                const py::tuple* args) override;
  // An invalidation of a value already computed is refused off graph (on graph: inherited).
  void invalidate_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t,
                                  const py::tuple* args) override;
  py::object set_value_off_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::object& value,
                                 const py::tuple* args) override;
  py::object set_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& t, const py::object& value,
                                const py::tuple* args) override;

 private:
  BasicNode& node(BTraitable& obj, const BTrait& t, const py::tuple* args);
  py::object get(BTraitable& obj, const BTrait& t, const py::tuple* args);
  py::object set(BTraitable& obj, const BTrait& t, const py::object& value, const py::tuple* args);
};

// Runs `getter` for an invalid node N under processor P, recording what it reads as N's
// children, and links N to the node being computed on the calling thread's execution stack of P.
// `key` names the value in cycle errors. The caller has settled N first (no getter runs for it).
py::object evaluate_node(BTraitableProcessor& p, BasicNode& node, const EvalKey& key, FunctionRef<py::object()> getter);
// The same for a node known only by itself (user-interface nodes): a getter running for it on
// another thread is waited for, one running on this thread is a cycle.
py::object evaluate_node(BTraitableProcessor& p, BasicNode& node, FunctionRef<py::object()> getter);

}  // namespace vorn
