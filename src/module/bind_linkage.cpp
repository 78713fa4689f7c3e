// Python registration of CORE_VORN and PyLinkage.
#include "module/bindings.hpp"

#include <vorn/linkage.hpp>

namespace vorn::bind {

void bind_linkage(py::module_& m) {
  // export_values also puts every member on the module itself, so PACKAGE_NAME is reachable both
  // as CORE_VORN.PACKAGE_NAME and directly on the module.
  py::enum_<CORE_VORN>(m, "CORE_VORN")
      .value("PACKAGE_NAME", CORE_VORN::PACKAGE_NAME)
      .value("XNONE_MODULE_NAME", CORE_VORN::XNONE_MODULE_NAME)
      .value("XNONE_CLASS_NAME", CORE_VORN::XNONE_CLASS_NAME)
      .value("RC_MODULE_NAME", CORE_VORN::RC_MODULE_NAME)
      .value("RC_TRUE_NAME", CORE_VORN::RC_TRUE_NAME)
      .value("NUCLEUS_MODULE_NAME", CORE_VORN::NUCLEUS_MODULE_NAME)
      .value("NUCLEUS_CLASS_NAME", CORE_VORN::NUCLEUS_CLASS_NAME)
      .value("TRAITABLE_ID_MODULE_NAME", CORE_VORN::TRAITABLE_ID_MODULE_NAME)
      .value("TRAITABLE_ID_CLASS_NAME", CORE_VORN::TRAITABLE_ID_CLASS_NAME)
      .value("TRAIT_METHOD_ERROR_MODULE_NAME", CORE_VORN::TRAIT_METHOD_ERROR_MODULE_NAME)
      .value("TRAIT_METHOD_ERROR_CLASS_NAME", CORE_VORN::TRAIT_METHOD_ERROR_CLASS_NAME)
      .value("PACKAGE_REFACTORING_MODULE_NAME", CORE_VORN::PACKAGE_REFACTORING_MODULE_NAME)
      .value("PACKAGE_REFACTORING_CLASS_NAME", CORE_VORN::PACKAGE_REFACTORING_CLASS_NAME)
      .value("PACKAGE_REFACTORING_FIND_CLASS", CORE_VORN::PACKAGE_REFACTORING_FIND_CLASS)
      .value("PACKAGE_REFACTORING_FIND_CLASS_ID", CORE_VORN::PACKAGE_REFACTORING_FIND_CLASS_ID)
      .export_values();

  // Only static methods are bound and no constructor, so Python uses PyLinkage as a set of calls
  // on the class. same_type goes through a lambda that takes any Python object and forwards it
  // unchanged to PyLinkage::same_type.
  py::class_<PyLinkage>(m, "PyLinkage")
      .def_static("init", &PyLinkage::init)
      .def_static("clear", &PyLinkage::clear)
      .def_static("same_type", [](const py::object& values) { return PyLinkage::same_type(values); })
      .def_static("uuid7", &PyLinkage::uuid7);
}

}  // namespace vorn::bind
