// Python registration of BProcessContext and OsUser.
#include "module/bindings.hpp"

#include <vorn/process_context.hpp>

namespace vorn::bind {

void bind_process_context(py::module_& m) {
  // BPC returns the address of the static BProcessContext::PC under the reference policy, so
  // Python gets that one shared object, never a copy, and never deletes it; flag and topic changes
  // made through it are seen by C++ code using PC. CACHE_ONLY and TP_TYPE are read-only class
  // attributes.
  py::class_<BProcessContext>(m, "BProcessContext")
      .def_property_readonly_static("CACHE_ONLY", [](py::object) { return BProcessContext::CACHE_ONLY; })
      .def_property_readonly_static("TP_TYPE", [](py::object) { return BProcessContext::TP_TYPE; })
      .def_property_readonly_static(
          "BPC", [](py::object) { return &BProcessContext::PC; }, py::return_value_policy::reference)
      .def("flags", &BProcessContext::flags)
      .def("flags_on", &BProcessContext::flags_on)
      .def("replace_flags", &BProcessContext::replace_flags)
      .def("set_flags", &BProcessContext::set_flags)
      .def("reset_flags", &BProcessContext::reset_flags)
      .def("set_reset_flags", &BProcessContext::set_reset_flags)
      .def("topic", &BProcessContext::topic)
      .def("set_topic", &BProcessContext::set_topic);
}

void bind_os_user(py::module_& m) {
  // me refers to the static OsUser::me in the same way, shared and never deleted from Python.
  py::class_<OsUser>(m, "OsUser")
      .def_property_readonly_static(
          "me", [](py::object) { return &OsUser::me; }, py::return_value_policy::reference)
      .def("name", &OsUser::name);
}

}  // namespace vorn::bind
