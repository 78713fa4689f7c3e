// Whole-cache operations: export of set values to the parent, dependency discovery, and direct
// reading and perturbation of nodes.
#include <vorn/cache.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include <vector>

namespace vorn {

namespace {

// The parent's node for the trait, made with the parent's default node type when missing.
template <class Find, class Store>
BasicNode* target_node(const BTrait* trait, int type, Find&& find, Store&& store) {
  if (BasicNode* found = find()) return found;
  BasicNode* node = trait->create_node(type);
  store(node);
  return node;
}

}  // namespace

void XCache::export_nodes() {
  if (m_parent == nullptr) throw py::value_error("Cannot export_nodes from a root cache (no parent)");
  const int type = m_parent->default_node_type();
  for (const auto& [tid, oc] : m_permanent) {
    ObjectCache* dest = m_parent->_find_or_create_object_cache(tid);
    for (const auto& [trait, node] : oc->nodes()) {
      if (node->node_type() != NODE_TYPE::BASIC_GRAPH || !node->is_set()) continue;
      BasicNode* target = target_node(trait, type, [&] { return dest->find_node(trait); },
                                      [&](BasicNode* n) { dest->store_node(trait, n); });
      target->set(node->value());
    }
    for (const auto& [trait, inner] : oc->arg_nodes()) {
      for (const auto& [key, node] : *inner) {
        if (node->node_type() != NODE_TYPE::BASIC_GRAPH || !node->is_set()) continue;
        BasicNode* target = target_node(trait, type, [&] { return dest->find_node(trait, key.args); },
                                        [&](BasicNode* n) { dest->store_node(trait, key.args, n); });
        target->set(node->value());
      }
    }
  }
}

py::dict XCache::find_dependencies(const BTraitable& obj, const BTrait& trait, const py::dict& classes) const {
  py::dict result;
  if (m_default_node_type < NODE_TYPE::BASIC_GRAPH || classes.empty()) return result;
  const BasicNode* target = find_node(obj.tid(), &trait);
  if (target == nullptr) return result;
  for (const auto& [cls, ids] : m_ids_by_class) {
    std::vector<BTrait*> traits;
    for (auto item : classes) {
      if (!PyLinkage::issubclass(cls->py_class(), item.first)) continue;
      for (auto name : item.second) {
        BTrait* t = cls->find_trait(name);
        if (t && std::find(traits.begin(), traits.end(), t) == traits.end()) traits.push_back(t);
      }
    }
    if (traits.empty()) continue;
    py::list id_list(ids);  // a stable snapshot of the set
    for (auto id : id_list) {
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
  if (BasicNode* node = find_node(TID(&cls, id), &trait)) node->set(value);
}

py::object XCache::read_existing_node(const BTraitableClass& cls, const py::object& id, const BTrait& trait) const {
  if (BasicNode* node = find_node(TID(&cls, id), &trait)) return node->value();
  throw py::value_error(fmt::format("{}/{}.{} - no such node in cache", cls.cpp_name(),
                                    py::str(id).cast<std::string>(), trait.cpp_name()));
}

}  // namespace vorn
