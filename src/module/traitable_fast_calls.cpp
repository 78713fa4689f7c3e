// The hottest BTraitable methods as plain CPython methods (METH_O / METH_FASTCALL) instead of
// binding-layer functions: a cached read then costs one method call, one trait lookup and the
// processor's own work, without the binding layer's overload dispatch and argument conversion.
// Results and errors are those of the BTraitable operations they call.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"
#include "module/native_instance.hpp"

#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>

namespace vorn::bind {

namespace {

// Set by add_traitable_fast_calls. While it is still null no object's type matches it, so trait_of
// takes the py::cast path for every argument.
PyTypeObject* g_trait_type = nullptr;

// None is refused before any cast. An object of exactly the bound BTrait type is read straight
// from its native storage; subclasses, other types and an instance with no native value fall
// through to py::cast and require.
const BTrait& trait_of(PyObject* obj) {
  if (obj == Py_None) throw py::type_error("trait must not be None");
  if (Py_TYPE(obj) == g_trait_type) {
    if (BTrait* trait = instance_value<BTrait>(obj)) return *trait;
  }
  return require(py::cast<BTrait*>(py::handle(obj)), "trait");
}

// The py::object returned by call gives up its reference, so the method hands CPython a new
// reference; nullptr, CPython's error result for a method, is python_entry's first argument.
template <class Call>
PyObject* guarded(Call&& call) {
  return python_entry<PyObject*>(nullptr, [&] { return call().release().ptr(); });
}

// METH_FASTCALL leaves the argument count unchecked, so each fast method checks it here:
// set_value(x) sets the TypeError "BTraitable.set_value() takes exactly 2 arguments (1 given)" and
// the caller returns nullptr.
bool two_arguments(const char* name, Py_ssize_t nargs) {
  if (nargs == 2) return true;
  PyErr_Format(PyExc_TypeError, "BTraitable.%s() takes exactly 2 arguments (%zd given)", name, nargs);
  return false;
}

PyObject* get_value(PyObject* self, PyObject* name) {
  return guarded([&] { return initialised_traitable(self).get_value(name); });
}

PyObject* get_trait_value(PyObject* self, PyObject* trait) {
  return guarded([&] { return initialised_traitable(self).get_value(trait_of(trait)); });
}

// args[1] is borrowed from the caller's vector; reinterpret_borrow takes a reference of its own
// for set_value.
PyObject* set_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!two_arguments("set_value", nargs)) return nullptr;
  return guarded(
      [&] { return initialised_traitable(self).set_value(args[0], py::reinterpret_borrow<py::object>(args[1])); });
}

PyObject* set_trait_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!two_arguments("set_trait_value", nargs)) return nullptr;
  return guarded([&] {
    return initialised_traitable(self).set_value(trait_of(args[0]), py::reinterpret_borrow<py::object>(args[1]));
  });
}

// The null row ends the table for the loop in add_traitable_fast_calls. The "$self ... --"
// docstrings give inspect a signature, and the fast-call functions reach PyCFunction through a
// cast via void (*)().
PyMethodDef g_methods[] = {
    {"get_value", get_value, METH_O,
     "get_value($self, name, /)\n--\n\nThe value of the trait `name`, computed by the current processor if needed."},
    {"get_trait_value", get_trait_value, METH_O,
     "get_trait_value($self, trait, /)\n--\n\nThe value of `trait`, computed by the current processor if needed."},
    {"set_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_value)), METH_FASTCALL,
     "set_value($self, name, value, /)\n--\n\nSet the trait `name` through the current processor; returns its "
     "return code."},
    {"set_trait_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_trait_value)), METH_FASTCALL,
     "set_trait_value($self, trait, value, /)\n--\n\nSet `trait` through the current processor; returns its "
     "return code."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Each row becomes a method descriptor bound to the type and is set as its attribute, replacing
// whatever that name held before.
void add_traitable_fast_calls(py::handle traitable_type) {
  g_trait_type = reinterpret_cast<PyTypeObject*>(py::type::of<BTrait>().ptr());
  auto* type = reinterpret_cast<PyTypeObject*>(traitable_type.ptr());
  for (PyMethodDef* def = g_methods; def->ml_name != nullptr; ++def) {
    // PyDescr_NewMethod returns a new reference, or null with an error set, which the next line
    // turns into a C++ exception.
    py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, def));
    if (!descr) throw py::error_already_set();
    traitable_type.attr(def->ml_name) = descr;
  }
}

}  // namespace vorn::bind
