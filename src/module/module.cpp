// Module entry of pyvorn_kernel: version check, module attributes and class registration.
#include "module/bindings.hpp"

#include <vorn/error.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/linkage.hpp>
#include "module/module_info.hpp"

#include <cstring>
#include <exception>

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

// A method bound from a member function takes its receiver as a pointer, and the binding layer
// lets None through as a null pointer: `BFlags.value(None)` would call a method on nothing. Every
// method and property accessor of the registered classes refuses None as its receiver instead
// (TypeError, as for any argument of the wrong type), as its annotated arguments already do.
void refuse_none_receiver(PyObject* function) {
  namespace py = vorn::py;
  if (function == nullptr || !PyCFunction_Check(function)) return;
  py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
  for (; rec != nullptr; rec = rec->next) {
    if (!rec->is_method || rec->is_constructor) continue;
    // The binding layer frees argument names with the record: the name is allocated like its own.
    if (rec->args.empty()) {
      rec->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
    }
    rec->args.front().none = false;
  }
}

void refuse_none_receivers(vorn::py::module_& m) {
  namespace py = vorn::py;
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (!PyType_Check(item.second.ptr())) continue;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(item.second.ptr())->tp_dict;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &key, &member);) {
      if (PyInstanceMethod_Check(member)) refuse_none_receiver(PyInstanceMethod_GET_FUNCTION(member));
      if (PyObject_TypeCheck(member, &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset"}) {
          py::object f = py::reinterpret_borrow<py::object>(member).attr(accessor);
          refuse_none_receiver(f.ptr());
        }
      }
    }
  }
}

// The one translation of the kernel's errors into Python exceptions: the error's kind names the
// exception, its message is the text. In calls of this module a runtime error's text (an object
// not usable from here, a lazy reference that cannot load) is handed first to the callable Python
// has put at the module attribute `_error_hook`, and its result is the message: the framework uses
// this to say what to do and to leave out the native stack trace. Any failure of the hook keeps
// the kernel's text. Extension modules built on the kernel (they share the binding layer) raise the
// same exceptions with the kernel's text.
PyObject* g_module = nullptr;  // the module object (it lives as long as the interpreter)

PyObject* python_type(vorn::ErrorKind kind) {
  using vorn::ErrorKind;
  switch (kind) {
    case ErrorKind::Value:
      return PyExc_ValueError;
    case ErrorKind::Type:
      return PyExc_TypeError;
    case ErrorKind::Key:
      return PyExc_KeyError;
    case ErrorKind::Index:
      return PyExc_IndexError;
    case ErrorKind::Attribute:
      return PyExc_AttributeError;
    case ErrorKind::Recursion:
      return PyExc_RecursionError;
    case ErrorKind::Cycle:
      return vorn::cycle_error_type();
    case ErrorKind::Runtime:
      break;
  }
  return PyExc_RuntimeError;
}

// The hook's text for `text` (a new reference), or `text` itself when there is no hook or it fails.
PyObject* hooked_text(PyObject* text) {
  PyObject* hook = g_module == nullptr ? nullptr : PyObject_GetAttrString(g_module, "_error_hook");
  if (hook == nullptr) PyErr_Clear();
  PyObject* result = hook != nullptr && hook != Py_None ? PyObject_CallOneArg(hook, text) : nullptr;
  Py_XDECREF(hook);
  if (result == nullptr || !PyUnicode_Check(result)) {
    PyErr_Clear();
    Py_XDECREF(result);
    return text;
  }
  Py_DECREF(text);
  return result;
}

void raise_kernel_error(const vorn::KernelError& e, bool hooked) {
  const std::string& message = e.message();
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass");
  if (text == nullptr) return;  // not UTF-8: the decoding error is raised
  if (hooked && e.kind() == vorn::ErrorKind::Runtime) text = hooked_text(text);
  PyErr_SetObject(python_type(e.kind()), text);
  Py_DECREF(text);
}

template <bool Hooked>
void translate_kernel_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const vorn::KernelError& e) {
    raise_kernel_error(e, Hooked);
  }
}

void register_error_translation(vorn::py::module_& m) {
  namespace py = vorn::py;
  g_module = m.ptr();
  m.attr("_error_hook") = py::none();
  py::register_local_exception_translator(translate_kernel_error<true>);  // tried first here
  py::register_exception_translator(translate_kernel_error<false>);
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
    m.attr("__version__") = py::str(VORN_VERSION);  // from pyproject.toml, through CMakeLists.txt
    register_all(m);
    refuse_none_receivers(m);
    register_error_translation(m);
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
