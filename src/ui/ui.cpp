// BUiClass, UI traits and the UI trait processor.
#include <vorn/cache.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>
#include <vorn/ui.hpp>

#include <fmt/format.h>

namespace vorn {

namespace {

BTrait* make_ui_trait(const BTrait& watched) {
  auto* ui = new BTrait();
  ui->set_name(watched.name());
  ui->replace_flags(watched.flags() | TraitFlags::RUNTIME);
  ui->set_proc(std::make_unique<UiTraitProcessor>());
  return ui;
}

BasicNode* find_ui_node(const BTraitableProcessor& p, const BTraitable& obj, const BTrait& ui) {
  XCache* cache = p.cache();
  ObjectCache* oc = cache ? cache->find_object_cache(obj.tid()) : nullptr;
  return oc ? oc->find_node(&ui) : nullptr;
}

[[noreturn]] void no_ui_node(const char* where, const BTraitable& obj, const BTrait& trait) {
  throw py::value_error(fmt::format("{}: {}.{} - ui node must've been already created", where,
                                    obj.my_class()->cpp_name(), trait.cpp_name()));
}

}  // namespace

// ---- metadata ----------------------------------------------------------------------------

BUiClass::BUiClass(const BTraitableClass& cls) : m_cls(&cls) {
  for (auto item : cls.trait_dir()) {
    const BTrait& trait = item.second.cast<const BTrait&>();
    py::tuple params(py::object(item.second.attr("getter_params")));
    if (params.empty() && !trait.flags_on(TraitFlags::HIDDEN)) m_ui_traits.emplace(&trait, make_ui_trait(trait));
  }
}

BTrait& BUiClass::bui_trait(const BTrait& trait) const {
  auto it = m_ui_traits.find(&trait);
  if (it != m_ui_traits.end()) return *it->second;
  throw py::type_error(fmt::format("{}.{} - missing ui trait", m_cls->cpp_name(), trait.cpp_name()));
}

void BUiClass::create_ui_node(BTraitable& obj, const BTrait& trait, py::object refresh_emit) {
  BTrait& ui = bui_trait(trait);
  BTraitableProcessor& p = BTraitableProcessor::current();
  if (p.cache() == nullptr) throw std::runtime_error("the traitable processor has no cache");
  ObjectCache* oc = p.cache()->find_or_create_object_cache(obj);
  BasicNode* node = oc->find_node(&ui);
  if (node == nullptr) {
    node = ui.create_node(NODE_TYPE::BASIC_UI);
    oc->store_node(&ui, node);
  }
  static_cast<BUiNode*>(node)->set_refresh_emit(std::move(refresh_emit));
  ui.checked_proc().get_value_on_graph(p, obj, trait);
}

void BUiClass::update_ui_node(BTraitable& obj, const BTrait& trait) {
  BTrait& ui = bui_trait(trait);
  BasicNode* node = find_ui_node(BTraitableProcessor::current(), obj, ui);
  if (node == nullptr) no_ui_node("update_ui_node", obj, trait);
  node->set_state(BasicNode::VALID);
}

BUiClass& BTraitableClass::bui_class() {
  if (!m_ui) m_ui = std::make_shared<BUiClass>(*this);  // a failed construction stores nothing
  return *m_ui;
}

BUiClass& BTraitable::bui_class() { return const_cast<BTraitableClass*>(my_class())->bui_class(); }

// ---- UI trait processor ----------------------------------------------------------------------------

py::object UiTraitProcessor::get_value_on_graph(BTraitableProcessor& p, BTraitable& obj, const BTrait& trait) {
  BTrait& ui = obj.bui_class().bui_trait(trait);
  BasicNode* node = find_ui_node(p, obj, ui);
  if (node == nullptr) no_ui_node("get_value_on_graph", obj, trait);
  return evaluate_node(p, *node, [&] {
    p.get_value(obj, trait);      // the shown value ...
    obj.get_style_sheet(trait);   // ... and its style sheet become the node's dependencies
    return PyLinkage::XNone();
  });
}

py::object UiTraitProcessor::get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) {
  return py::none();
}
py::object UiTraitProcessor::get_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&) { return py::none(); }
py::object UiTraitProcessor::get_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::tuple&) {
  return py::none();
}
py::object UiTraitProcessor::set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                                 const py::tuple&) {
  return py::none();
}
py::object UiTraitProcessor::set_value_off_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&) {
  return py::none();
}
py::object UiTraitProcessor::set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&,
                                                const py::tuple&) {
  return py::none();
}
py::object UiTraitProcessor::set_value_on_graph(BTraitableProcessor&, BTraitable&, const BTrait&, const py::object&) {
  return py::none();
}

}  // namespace vorn
