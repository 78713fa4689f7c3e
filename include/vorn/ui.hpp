// UI glue: the UI metadata of a traitable class, UI traits and their trait processor. A UI node
// depends on a shown value and its style sheet and calls the user interface back when they change.
#pragma once

#include <vorn/common.hpp>
#include <vorn/trait_processor.hpp>

namespace vorn {

class BTrait;
class BTraitable;
class BTraitableClass;

class BUiClass {
 public:
  explicit BUiClass(const BTraitableClass& cls);
  BUiClass(const BUiClass&) = default;  // copies share the UI traits
  BUiClass(BUiClass&&) noexcept = default;
  BUiClass& operator=(const BUiClass&) = default;
  BUiClass& operator=(BUiClass&&) noexcept = default;
  ~BUiClass() = default;  // the UI traits live as long as the process

  // The UI trait of a watched trait; TypeError when it has none.
  BTrait& bui_trait(const BTrait& trait) const;
  // Makes (or finds) the UI node of (obj, trait) in the current processor's cache, installs the
  // callback and evaluates the node, which records the value and style sheet it watches.
  void create_ui_node(BTraitable& obj, const BTrait& trait, py::object refresh_emit);
  // Re-arms an existing UI node after its callback ran.
  void update_ui_node(BTraitable& obj, const BTrait& trait);

 private:
  const BTraitableClass* m_cls;
  HashMap<const BTrait*, BTrait*> m_ui_traits;
};

// Trait processor of UI traits: only the on-graph get without arguments does work.
class UiTraitProcessor : public BTraitProcessor {
 public:
  BTraitProcessor* clone() const override { return new UiTraitProcessor(*this); }

  py::object get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) override;
  py::object get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&) override;
  py::object get_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) override;
  py::object get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait) override;
  void invalidate_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) override {}
  void invalidate_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&) override {}
  void invalidate_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) override {}
  void invalidate_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&) override {}
  py::object set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                 const py::tuple&) override;
  py::object set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&) override;
  py::object set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                const py::tuple&) override;
  py::object set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&) override;
};

}  // namespace vorn
