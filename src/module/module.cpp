// Module entry of pyvorn_kernel: version check, module attributes and class registration.
#include "module/bindings.hpp"

#include <vorn/linkage.hpp>
#include <vorn/module_info.hpp>

#include <cstring>

namespace {

PyModuleDef g_module_def{};

void register_all(vorn::py::module_& m) {
  using namespace vorn::bind;
  bind_linkage(m);
  bind_nucleus(m);
  bind_process_context(m);
  bind_flag_constants(m);
  bind_trait(m);
  bind_nodes(m);
  bind_caches(m);
  bind_tid(m);
  bind_traitable_class(m);
  bind_traitable(m);
  bind_processors(m);
  bind_flags(m);
  bind_ui(m);
  bind_os_user(m);
  bind_curves(m);
  bind_trait_descriptor(m);
}

// The standard-output forwarding calls Python: remove it before the interpreter finalises.
void register_shutdown_hook() {
  namespace py = vorn::py;
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { vorn::PyLinkage::remove_stdout_redirect_at_exit(); }));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_pyvorn_kernel() {
  namespace py = vorn::py;
  const char* version = Py_GetVersion();
  if (!vorn::module_version_compatible(version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 vorn::kModulePythonVersion, version);
    return nullptr;
  }
  try {
    py::detail::get_internals();
    auto m = py::module_::create_extension_module("pyvorn_kernel", nullptr, &g_module_def);
    m.attr("__doc__") = py::str(vorn::kModuleDoc);
    m.attr("__version__") = py::str(vorn::kModuleVersion);
    register_all(m);
    register_shutdown_hook();
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
