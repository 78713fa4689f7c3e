// Python registration of ObjectCache and XCache.
#include "module/bindings.hpp"

#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable_class.hpp>

namespace vorn::bind {

namespace {
// Python holds non-owning references to caches: refuse a cache that no longer exists.
XCache& alive(XCache& cache) {
  // Every XCache method that touches cache contents goes through this check; clear and __repr__ do
  // not.
  if (!XCache::is_alive(&cache)) throw runtime_error("this XCache no longer exists (its owner was released)");
  return cache;
}
}  // namespace

void bind_caches(py::module_& m) {
  // py::nodelete means a Python wrapper never frees its C++ object, and nodes are returned by
  // reference, so Python owns none of them.
  py::class_<ObjectCache, std::unique_ptr<ObjectCache, py::nodelete>>(m, "ObjectCache")
      .def(
          "find_node", [](const ObjectCache& oc, const BTrait* t) { return oc.find_node(&require(t, "trait")); },
          py::return_value_policy::reference)
      .def(
          "find_node_with_args",
          [](const ObjectCache& oc, const BTrait* t, const py::args& args) {
            // ObjectCache methods have no liveness check like alive(); only the trait pointer is
            // passed through require.
            return oc.find_node(&require(t, "trait"), args);
          },
          py::return_value_policy::reference);

  // Caches are handed to Python without ownership and can outlive their owner, which is why each
  // lambda below wraps the cache in alive().
  py::class_<XCache, std::unique_ptr<XCache, py::nodelete>>(m, "XCache")
      .def_static("clear", &XCache::clear)
      .def("__repr__", &XCache::repr)
      .def("object_ids_by_class",
           [](XCache& c, const BTraitableClass* cls) { return alive(c).object_ids_by_class(require(cls, "class")); })
      .def("perturb_existing_node",
           [](XCache& c, const BTraitableClass* cls, const py::object& id, const BTrait* t, const py::object& v) {
             alive(c).perturb_existing_node(require(cls, "class"), id, require(t, "trait"), v);
           })
      .def("read_existing_node", [](XCache& c, const BTraitableClass* cls, const py::object& id, const BTrait* t) {
        return alive(c).read_existing_node(require(cls, "class"), id, require(t, "trait"));
      });
}

}  // namespace vorn::bind
