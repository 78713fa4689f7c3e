// Direct access to the C++ object inside a pybind11 instance, for the hand-written fast paths that
// bypass the binding layer's argument dispatch.
#pragma once

#include <vorn/common.hpp>
#include <vorn/traitable.hpp>

#include <fmt/format.h>

namespace vorn::bind {

// The C++ object held by `obj`, an instance of a class registered with pybind11 whose type has been
// checked by the caller. Returns nullptr when the instance's holder was never constructed (a
// subclass whose __init__ did not call the base __init__).
template <class T>
T* instance_value(PyObject* obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  if (!inst->simple_layout) return py::cast<T*>(py::handle(obj));
  if (!inst->simple_holder_constructed) return nullptr;
  return static_cast<T*>(inst->simple_value_holder[0]);
}

// The BTraitable inside `obj` (whose type the caller checked), or TypeError when it was never made.
inline BTraitable& initialised_traitable(PyObject* obj) {
  if (BTraitable* value = instance_value<BTraitable>(obj)) return *value;
  throw py::type_error(
      fmt::format("{} object is not initialised (BTraitable.__init__ was not called)", Py_TYPE(obj)->tp_name));
}

}  // namespace vorn::bind
