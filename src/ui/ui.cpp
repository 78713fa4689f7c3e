// BUiClass, UI traits and the UI trait processor.
#include "ui/detail/ui.hpp"
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

namespace vorn {

namespace {

std::unique_ptr<BTrait> make_ui_trait(const BTrait& watched) {
  auto ui = std::make_unique<BTrait>();
  ui->set_name(watched.name());
  ui->replace_flags(watched.flags() | TraitFlags::RUNTIME);
  ui->set_proc(std::make_unique<UiTraitProcessor>());
  return ui;
}

// The trait's getter takes no parameters: `getter_params` of the trait object, as a tuple, is empty.
bool getter_takes_no_params(const py::handle& trait_object) {
  py::tuple params(py::object(trait_object.attr("getter_params")));  // a tuple unchanged, else converted
  return params.empty();
}

BUiNode* as_ui_node(BasicNode* node) {
  if (node == nullptr || node->node_type() == NodeKind::BASIC_UI) return static_cast<BUiNode*>(node);
  throw runtime_error("the node of a UI trait is not a UI node");
}

BUiNode* find_ui_node(const BTraitableProcessor& p, const BTraitable& obj, const BTrait& ui) {
  XCache* cache = p.cache();
  ObjectCache* oc = cache ? cache->find_object_cache(obj.tid()) : nullptr;
  return oc ? as_ui_node(oc->find_node(&ui)) : nullptr;
}

[[noreturn]] void no_ui_node(const char* where, const BTraitable& obj, const BTrait& trait) {
  throw value_error(fmt::format("{}: {}.{} - ui node must've been already created", where, obj.my_class()->cpp_name(),
                                trait.cpp_name()));
}

}  // namespace

// ---- metadata ----------------------------------------------------------------------------

BUiClass::BUiClass(const BTraitableClass& cls) : m_cls(&cls), m_class_name(cls.cpp_name()) {
  // The UI traits are made first and entered only when every trait was examined, so that a
  // failure leaves nothing behind.
  std::vector<std::pair<const BTrait*, std::unique_ptr<BTrait>>> made;
  for (auto item : cls.trait_dir()) {
    const BTrait& trait = item.second.cast<const BTrait&>();
    if (getter_takes_no_params(item.second) && !trait.flags_on(TraitFlags::HIDDEN)) {
      made.emplace_back(&trait, make_ui_trait(trait));
    }
  }
  m_ui_traits.reserve(made.size());
  for (auto& [trait, ui] : made) m_ui_traits.emplace(trait, ui.release());
}

BTrait& BUiClass::bui_trait(const BTrait& trait) const {
  auto it = m_ui_traits.find(&trait);
  if (it != m_ui_traits.end()) return *it->second;
  throw type_error(fmt::format("{}.{} - missing ui trait", m_class_name, trait.cpp_name()));
}

void BUiClass::check_class(BTraitable& obj, const BTrait& trait) const {
  if (&obj.bui_class() == this) return;
  // The trait may be shared with another class, but its UI node belongs to the object's class.
  throw type_error(fmt::format("{}.{} - missing ui trait", obj.my_class()->cpp_name(), trait.cpp_name()));
}

BTraitableProcessor& BUiClass::on_graph_processor(const char* where, const BTrait& trait) const {
  BTraitableProcessor& p = BTraitableProcessor::current();
  if (!p.flags_on(BTraitableProcessor::ON_GRAPH)) {
    throw value_error(
        fmt::format("{}: {}.{} - ui nodes need an on-graph processor", where, m_class_name, trait.cpp_name()));
  }
  if (p.cache() == nullptr) throw runtime_error("the traitable processor has no cache");
  return p;
}

void BUiClass::create_ui_node(BTraitable& obj, const BTrait& trait, py::object refresh_emit) {
  check_class(obj, trait);
  BTrait& ui = bui_trait(trait);
  if (!refresh_emit.is_none() && PyCallable_Check(refresh_emit.ptr()) == 0) {
    throw type_error(
        fmt::format("create_ui_node: {}.{} - refresh_emit must be callable or None", m_class_name, trait.cpp_name()));
  }
  BTraitableProcessor& p = on_graph_processor("create_ui_node", trait);
  ObjectCache* oc = p.cache()->find_or_create_object_cache(obj);
  BUiNode* node = as_ui_node(oc->find_node(&ui));
  if (node == nullptr) {
    node = static_cast<BUiNode*>(oc->store_node(&ui, ui.create_node(NodeKind::BASIC_UI)));
  }
  node->throw_if_getter_guarded();  // called again from inside the node's own evaluation
  node->set_refresh_emit(std::move(refresh_emit));
  ui.checked_proc().get_value_on_graph(p, obj, trait, nullptr);
}

void BUiClass::update_ui_node(BTraitable& obj, const BTrait& trait) {
  check_class(obj, trait);
  BTrait& ui = bui_trait(trait);
  BUiNode* node = find_ui_node(BTraitableProcessor::current(), obj, ui);
  if (node == nullptr) no_ui_node("update_ui_node", obj, trait);
  node->throw_if_getter_guarded();
  if (node->is_valid()) return;  // armed: nothing changed since it was evaluated
  BTraitableProcessor& p = on_graph_processor("update_ui_node", trait);
  ui.checked_proc().get_value_on_graph(p, obj, trait, nullptr);
}

// Made once per class on first use and kept for the rest of the process: Python holds plain
// references to it and UI nodes are keyed by its UI traits. A failed construction keeps nothing,
// so the next call tries again.
BUiClass& BTraitableClass::bui_class() {
  if (!m_ui) m_ui = std::shared_ptr<BUiClass>(new BUiClass(*this), [](BUiClass*) {});
  return *m_ui;
}

BUiClass& BTraitable::bui_class() { return const_cast<BTraitableClass*>(my_class())->bui_class(); }

// ---- UI trait processor ----------------------------------------------------------------------------

py::object UiTraitProcessor::get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait,
                                                const py::tuple* args) {
  if (args != nullptr) return py::none();
  BTrait& ui = obj.bui_class().bui_trait(trait);
  BUiNode* node = find_ui_node(p, obj, ui);
  if (node == nullptr) no_ui_node("get_value_on_graph", obj, trait);
  return evaluate_node(p, *node, [&] {
    p.get_value(obj, trait);     // the shown value ...
    obj.get_style_sheet(trait);  // ... and its style sheet become the node's dependencies
    return PyLinkage::XNone();
  });
}

py::object UiTraitProcessor::get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple*) {
  return py::none();
}
py::object UiTraitProcessor::set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                                 const py::tuple*) {
  return py::none();
}
py::object UiTraitProcessor::set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                                const py::tuple*) {
  return py::none();
}

py::object BUiClass::set_change_end_hook(py::object hook) { return BUiNode::exchange_change_end_hook(std::move(hook)); }

}  // namespace vorn
