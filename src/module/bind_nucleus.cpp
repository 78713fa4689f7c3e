// Python registration of the nucleus family.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"

#include "serialization/detail/nucleus.hpp"

namespace vorn::bind {

void bind_nucleus(py::module_& m) {
  using N = BNucleus;
  // The tag functions are bound as static methods, so Python calls them, as in
  // BNucleus.TYPE_TAG(), rather than reading attributes. Conversions of any value, types, lists,
  // dicts and records run under kernel_call(); the complex and date pairs do not. serialize_any
  // names its arguments so value and embed can be passed by keyword, and deserialize_record goes
  // through a lambda typed on py::dict, so pybind11 refuses a non-dict argument before the kernel
  // is entered.
  py::class_<N>(m, "BNucleus")
      .def_static("TYPE_TAG", &N::TYPE_TAG)
      .def_static("CLASS_TAG", &N::CLASS_TAG)
      .def_static("REVISION_TAG", &N::REVISION_TAG)
      .def_static("OBJECT_TAG", &N::OBJECT_TAG)
      .def_static("COLLECTION_TAG", &N::COLLECTION_TAG)
      .def_static("ID_TAG", &N::ID_TAG)
      .def_static("NX_RECORD_TAG", &N::NX_RECORD_TAG)
      .def_static("TYPE_RECORD_TAG", &N::TYPE_RECORD_TAG)
      .def_static("PICKLE_RECORD_TAG", &N::PICKLE_RECORD_TAG)
      .def_static("serialize_any", &N::serialize_any, py::arg("value"), py::arg("embed"), kernel_call())
      .def_static("deserialize_any", &N::deserialize_any, kernel_call())
      .def_static("serialize_type", &N::serialize_type, kernel_call())
      .def_static("deserialize_type", &N::deserialize_type, kernel_call())
      .def_static("serialize_complex", &N::serialize_complex)
      .def_static("deserialize_complex", &N::deserialize_complex)
      .def_static("serialize_date", &N::serialize_date)
      .def_static("deserialize_date", &N::deserialize_date)
      .def_static("serialize_list", &N::serialize_list, kernel_call())
      .def_static("deserialize_list", &N::deserialize_list, kernel_call())
      .def_static("serialize_dict", &N::serialize_dict, kernel_call())
      .def_static("deserialize_dict", &N::deserialize_dict, kernel_call())
      .def_static(
          "deserialize_record", [](const py::dict& record) { return N::deserialize_record(record); }, kernel_call());
}

}  // namespace vorn::bind
