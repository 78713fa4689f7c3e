// Python registration of BTraitableClass.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include <vorn/trait.hpp>
#include <vorn/traitable_class.hpp>

namespace vorn::bind {

// Called by register_all after bind_tid and before bind_traitable; the constructor takes one
// Python object.
void bind_traitable_class(py::module_& m) {
  // find_trait gives Python a reference it does not own, and load (reload defaults to True) runs
  // as a kernel call, so processors ended by Python code while loading are released only when the
  // outermost call returns.
  py::class_<BTraitableClass>(m, "BTraitableClass")
      .def(py::init<const py::object&>())
      .def("name", &BTraitableClass::name)
      .def("trait_dir", &BTraitableClass::trait_dir)
      .def("is_storable", &BTraitableClass::is_storable)
      .def("is_id_endogenous", &BTraitableClass::is_id_endogenous)
      .def("is_custom_collection", &BTraitableClass::is_custom_collection)
      .def("is_default_cache", &BTraitableClass::is_default_cache)
      .def("find_trait", &BTraitableClass::find_trait, py::return_value_policy::reference)
      .def("load", &BTraitableClass::load, py::arg("id"), py::arg("reload") = true, kernel_call());
}

}  // namespace vorn::bind
