// Whole-cache operations: export of set values to the parent, dependency discovery, and direct
// reading and perturbation of nodes.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include "engine/detail/cache_tables.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorn {

namespace {

// One set value of a child cache on its way to the parent.
struct Export {
  TID tid;
  const BTrait* trait;
  py::object args;  // empty for a plain node
  py::object value;
};

bool exportable(const BasicNode* node) { return node->node_type() == NodeKind::BASIC_GRAPH && node->is_set(); }

// The parent's node for the export, made with the parent's default node type when missing.
BasicNode* target_node(XCache& parent, const Export& e, NodeKind type) {
  ObjectCache* dest = parent.object_cache_entry(e.tid);
  BasicNode* node = e.args ? dest->find_node(e.trait, e.args) : dest->find_node(e.trait);
  if (node != nullptr) return node;
  node = e.args ? dest->store_node(e.trait, e.args, e.trait->create_node(type))
                : dest->store_node(e.trait, e.trait->create_node(type));
  parent.touch();
  return node;
}

}  // namespace

// The values are collected before the first one is set: setting a node in the parent invalidates
// its consumers there, and a UI node among them calls back into Python, which may add objects or
// nodes to this cache while it is being walked.
void XCache::export_nodes() {
  if (m_parent == nullptr) throw value_error("Cannot export_nodes from a root cache (no parent)");
  std::vector<Export> exports;
  for_each_permanent([&](const TID& tid, const ObjectCache& oc) {
    for (const auto& [trait, node] : oc.nodes()) {
      if (exportable(node)) exports.push_back({tid, trait, py::object(), node->value()});
    }
    for (const auto& [trait, inner] : oc.arg_nodes()) {
      for (const auto& [key, node] : *inner) {
        if (exportable(node.get())) exports.push_back({tid, trait, key.args, node->value()});
      }
    }
  });
  const NodeKind type = m_parent->default_node_type();
  for (const Export& e : exports) {
    target_node(*m_parent, e, type)->set(e.value);
    m_parent->after_change(e.tid, e.trait, e.args ? &e.args : nullptr, true);
  }
}

py::dict XCache::find_dependencies(const BTraitable& obj, const BTrait& trait, const py::dict& classes) const {
  py::dict result;
  if (m_default_node_type < NodeKind::BASIC_GRAPH || classes.empty()) return result;
  const BasicNode* target = find_node(obj.tid(), &trait);
  if (target == nullptr) return result;
  // The names are read once: an iterator among them would otherwise serve only the first class.
  std::vector<std::pair<py::object, py::list>> wanted;
  for (auto item : classes) {
    wanted.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                        py::list(py::reinterpret_borrow<py::object>(item.second)));
  }
  std::vector<std::pair<const BTraitableClass*, py::list>> held;  // a stable snapshot of the id sets
  for (const BTraitableClass* cls : id_classes()) held.emplace_back(cls, py::list(ids_of(cls)));
  for (const auto& [cls, ids] : held) {
    std::vector<BTrait*> traits;
    for (const auto& [base, names] : wanted) {
      if (!PyLinkage::issubclass(cls->py_class(), base)) continue;
      for (auto name : names) {
        BTrait* t = cls->find_trait(name);
        if (t && std::find(traits.begin(), traits.end(), t) == traits.end()) traits.push_back(t);
      }
    }
    if (traits.empty()) continue;
    for (auto id : ids) {
      ObjectCache* oc = find_object_cache(TID(cls, py::reinterpret_borrow<py::object>(id)));
      if (oc == nullptr) continue;
      for (BTrait* t : traits) {
        BasicNode* node = oc->find_node(t);
        if (node == nullptr || !node->is_successor_of(target)) continue;
        py::object per_class = result.attr("setdefault")(cls->py_class(), py::dict());
        py::object entries = per_class.attr("setdefault")(id, py::list());
        entries.attr("append")(py::make_tuple(t->py_self(), node->value()));
      }
    }
  }
  return result;
}

void XCache::perturb_existing_node(const BTraitableClass& cls, const py::object& id, const BTrait& trait,
                                   const py::object& value) {
  const TID tid(&cls, id);
  if (BasicNode* node = find_node(tid, &trait)) {
    node->set(value);
    after_change(tid, &trait, nullptr, true);
  }
}

py::object XCache::read_existing_node(const BTraitableClass& cls, const py::object& id, const BTrait& trait) const {
  if (BasicNode* node = find_node(TID(&cls, id), &trait)) return node->value();
  throw value_error(fmt::format("{}/{}.{} - no such node in cache", cls.cpp_name(), py::str(id).cast<std::string>(),
                                trait.cpp_name()));
}

}  // namespace vorn
