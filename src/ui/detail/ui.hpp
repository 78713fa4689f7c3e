// UI glue: the UI metadata of a traitable class, UI traits and their trait processor. A UI node
// depends on a shown value and its style sheet and calls the user interface back when they change.
#pragma once

#include <vorn/common.hpp>
#include "engine/detail/trait_processor.hpp"
#include "linkage/detail/hash_map.hpp"

#include <string>

namespace vorn {

class BTrait;
class BTraitable;
class BTraitableClass;
class BUiNode;

class BUiClass {
 public:
  // Pairs every trait whose getter takes no parameters and that is not HIDDEN with a UI trait.
  // Fails with the Python error when a trait object has no sequence `getter_params`; nothing is
  // kept then.
  explicit BUiClass(const BTraitableClass& cls);
  BUiClass(const BUiClass&) = default;  // copies share the UI traits
  BUiClass(BUiClass&&) noexcept = default;
  BUiClass& operator=(const BUiClass&) = default;
  BUiClass& operator=(BUiClass&&) noexcept = default;
  ~BUiClass() = default;  // the UI traits live as long as the process

  // The UI trait of a watched trait; TypeError when it has none.
  BTrait& bui_trait(const BTrait& trait) const;
  // Makes (or finds) the UI node of (obj, trait) in the current processor's cache, installs the
  // callback (a callable, or None for none) and evaluates the node, which records the value and
  // style sheet it watches. Needs an on-graph processor: off graph nothing would be recorded.
  void create_ui_node(BTraitable& obj, const BTrait& trait, py::object refresh_emit);
  // Re-arms the UI node after its callback ran. A node that is still valid is left alone; an
  // invalidated one is evaluated again, so that every value it watches is valid and linked once
  // more and the next change reaches it (a watched value left invalid would stop the change).
  void update_ui_node(BTraitable& obj, const BTrait& trait);
  // Installs the callable (no arguments; None for none) that the kernel calls on the thread that
  // made a change, once the change has finished spreading through the graph, whenever UI nodes
  // called back during it: after the outermost invalidation walk ends, or after a UI node
  // invalidated outside any walk called back. Returns the previous one. Process-wide.
  static py::object set_change_end_hook(py::object hook);

 private:
  [[maybe_unused]] const BTraitableClass* m_cls;  // the class described; never dereferenced after construction
  std::string m_class_name;                       // for messages; kept apart from the class record
  HashMap<const BTrait*, BTrait*> m_ui_traits;

  BTraitableProcessor& on_graph_processor(const char* where, const BTrait& trait) const;
  void check_class(BTraitable& obj, const BTrait& trait) const;
};

// Trait processor of UI traits: only the on-graph get without arguments does work.
class UiTraitProcessor : public BTraitProcessor {
 public:
  BTraitProcessor* clone() const override { return new UiTraitProcessor(*this); }

  py::object get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple*) override;
  // Evaluates the UI node of (obj, trait) in p's cache: reads the watched value and style sheet,
  // which become the node's dependencies. ValueError when the node was never created there.
  // A read with arguments gives None.
  py::object get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait,
                                const py::tuple* args) override;
  void invalidate_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple*) override {}
  void invalidate_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple*) override {}
  py::object set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                 const py::tuple*) override;
  py::object set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                const py::tuple*) override;
};

}  // namespace vorn
