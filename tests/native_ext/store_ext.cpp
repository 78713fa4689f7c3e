// Test-only extension module: reaches the native-only operations of object records and store
// access (trait records, identity records, lazy loading, the per-thread serialization state) the
// way another extension module would.
#include <pybind11/pybind11.h>

#include <vorn/processor.hpp>
#include <vorn/tid.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

namespace py = pybind11;
using namespace vorn;

PYBIND11_MODULE(vorn_store_ext, m) {
  m.doc() = "test-only access to object records and store access";

  // ---- object records ----
  m.def("serialize_traits", [](BTraitable& o) { return o.serialize_traits(); });
  m.def("serialize_id_traits", [](BTraitable& o) { return o.serialize_id_traits(); });
  m.def("deserialize_id_traits",
        [](const BTraitableClass& c, const py::object& v) { return BTraitable::deserialize_id_traits(c, v); });
  m.def("serialize_id", [](const BTraitable& o) {
    py::dict d;
    o.tid().serialize_id(d);
    return d;
  });
  m.def("deserialize_id", &TID::deserialize_id);

  // ---- store access ----
  m.def("lazy_load_if_needed", [](BTraitable& o) { return o.lazy_load_if_needed(); });
  m.def("reload_record", [](BTraitable& o, bool rev_only) { return o._reload(rev_only); });
  m.def("load_data", [](const BTraitableClass& c, const py::object& id) { return c.load_data(id); });
  m.def("instance_in_store", [](const BTraitable& o) { return o.my_class()->instance_in_store(o.tid()); });

  // ---- the calling thread's serialization state ----
  m.def("serialization_flags", [] { return ThreadContext::current_context().serialization_flags; });
  m.def("ids_in_progress", [] { return ThreadContext::current_context().ids_in_progress.size(); });
}
