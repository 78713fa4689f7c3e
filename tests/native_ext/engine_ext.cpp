// Test-only extension module: reaches the evaluation engine's native interface (caches, nodes,
// processors, runtime errors) the way another extension module would.
#include <pybind11/pybind11.h>

#include <vorn/cache.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/tid.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>

#include <cstdint>
#include <memory>

namespace py = pybind11;
using namespace vorn;

namespace {

BasicNode* node_in(XCache& cache, const BTraitable& obj, const BTrait& t, bool look_in_parents) {
  return cache.find_or_create_node(obj, t, look_in_parents);
}

py::object state_of(const BasicNode* node) {
  if (node == nullptr) return py::none();
  return py::int_(bits(node->state()));
}

}  // namespace

PYBIND11_MODULE(vorn_engine_ext, m) {
  m.doc() = "test-only access to the evaluation engine's native interface";

  // ---- processors ----
  m.def("set_default_type",
        [](std::uint32_t t) { BTraitableProcessor::set_default_type(static_cast<ProcessorMode>(t)); });
  m.def("default_type", [] { return bits(BTraitableProcessor::default_type()); });
  m.def("exec_stack_size", [](BTraitableProcessor& p) { return p.exec_stack().size(); });

  // ---- nodes of a cache ----
  m.def("find_or_create_node", [](XCache& c, const BTraitable& o, const BTrait& t, bool look_in_parents) {
    BasicNode* node = node_in(c, o, t, look_in_parents);
    return py::make_tuple(node->value(), bits(node->state()));
  });
  m.def("set_node", [](XCache& c, const BTraitable& o, const BTrait& t, py::object v) {
    node_in(c, o, t, false)->set(std::move(v));
  });
  m.def("assign_node", [](XCache& c, const BTraitable& o, const BTrait& t, py::object v) {
    node_in(c, o, t, false)->assign(std::move(v));
  });
  m.def("invalidate_node",
        [](XCache& c, const BTraitable& o, const BTrait& t) { node_in(c, o, t, false)->invalidate(); });
  m.def("node_state",
        [](const XCache& c, const BTraitable& o, const BTrait& t) { return state_of(c.find_node(o.tid(), &t)); });
  m.def("node_state_with_args", [](const XCache& c, const BTraitable& o, const BTrait& t, const py::tuple& args) {
    return state_of(c.find_node(o.tid(), &t, args));
  });
  m.def(
      "node", [](const XCache& c, const BTraitable& o, const BTrait& t) { return c.find_node(o.tid(), &t); },
      py::return_value_policy::reference);
  // Looks a node up through a copy of the object's identity instead of the identity itself.
  m.def("node_state_via_copy", [](const XCache& c, const BTraitable& o, const BTrait& t) {
    TID copy(o.tid());
    return state_of(c.find_node(copy, &t));
  });

  // ---- object caches ----
  m.def("has_object_cache",
        [](const XCache& c, const BTraitable& o) { return c.find_object_cache(o.tid()) != nullptr; });
  // Copies the cache (a view of its object caches), makes an object cache of its own for `made`
  // in the copy, and drops the copy: whether the copy found the object cache of `held`, and
  // whether the source still holds it afterwards.
  m.def("copy_view", [](const XCache& c, const BTraitable& held, const BTraitable& made) {
    const ObjectCache* in_source = c.find_object_cache(held.tid());
    bool same = false;
    {
      XCache copy(c);
      same = copy.find_object_cache(held.tid()) == in_source;
      copy.new_object_cache(made.tid());
    }
    return py::make_tuple(same, c.find_object_cache(held.tid()) == in_source);
  });
  // Copies the cache and removes the object cache of `held` from the copy (deleted or handed over):
  // whether the removal handed anything over, whether the copy still finds it, and whether the
  // source still holds the same object cache afterwards.
  m.def("remove_from_copy", [](const XCache& c, const BTraitable& held, bool destroy) {
    const ObjectCache* in_source = c.find_object_cache(held.tid());
    XCache copy(c);
    const bool handed = copy.remove_object_cache(held.tid(), destroy) != nullptr;
    return py::make_tuple(handed, copy.find_object_cache(held.tid()) != nullptr,
                          c.find_object_cache(held.tid()) == in_source);
  });
  m.def("make_permanent", [](XCache& c, const BTraitable& o) { return c.make_permanent(o.tid()); });
  m.def("remove_object_cache", [](XCache& c, const BTraitable& o, bool destroy) {
    XCache::HeldObjectCache kept = c.remove_object_cache(o.tid(), destroy);
    return kept != nullptr;
  });
  m.def("remove_temp_object_cache", [](XCache& c, const BTraitable& o) { c.remove_temp_object_cache(o.tid()); });
  m.def(
      "find_origin_cache", [](XCache& c, const BTraitable& o) { return c.find_origin_cache(o.tid()); },
      py::return_value_policy::reference);
  m.def("counts", [](const XCache& c) { return py::make_tuple(c.permanent_count(), c.temporary_count()); });
  m.def("cache_alive",
        [](std::uintptr_t address) { return XCache::is_alive(reinterpret_cast<const XCache*>(address)); });
  m.def("generation", [](const XCache& c) { return c.generation(); });
  m.def("default_node_type", [](const XCache& c) { return static_cast<int>(c.default_node_type()); });
  m.def("set_default_node_type", [](XCache& c, int t) { c.set_default_node_type(static_cast<NodeKind>(t)); });
  m.def(
      "parent", [](const XCache& c) { return c.parent(); }, py::return_value_policy::reference);

  // ---- lazy-load flags ----
  m.def("lazy_load_flags", [](const XCache& c, const BTraitable& o) { return bits(c.lazy_load_flags(o.tid())); });
  m.def("set_lazy_load_flags", [](XCache& c, const BTraitable& o, std::uint32_t f) {
    c.set_lazy_load_flags(o.tid(), static_cast<LazyLoad>(f));
  });
  m.def("clear_lazy_load_flags", [](XCache& c, const BTraitable& o, std::uint32_t f) {
    c.clear_lazy_load_flags(o.tid(), static_cast<LazyLoad>(f));
  });
  m.def("object_lazy_load_flags", [](const BTraitable& o) { return bits(o.lazy_load_flags()); });
  m.def(
      "origin_cache", [](const BTraitable& o) { return o.origin_cache(); }, py::return_value_policy::reference);

  // ---- object runtime errors ----
  m.def("raise_runtime_error", [](const BTraitable& o, const std::string& message) { throw o.runtime_error(message); });
}
