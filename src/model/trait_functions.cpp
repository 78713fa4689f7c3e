// Calling trait functions, and turning their Python errors into the configured trait-method error.
#include <vorn/error.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/linkage.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

// ---- calling Python ----------------------------------------------------------------------------

py::object vectorcall(PyObject* callable, std::initializer_list<PyObject*> args) {
  // The argument pointers are only borrowed for the call. No keyword names are passed, and
  // PY_VECTORCALL_ARGUMENTS_OFFSET is not set, so the callee may not write into a slot before
  // argv. The result is a new reference, which the returned object takes over.
  PyObject* result = PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()), args.size(), nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object vectorcall_with_tuple(PyObject* callable, std::initializer_list<PyObject*> head, const py::tuple& tail) {
  // Up to eight arguments go in the stack array. With more, a heap array is used and freed by
  // unique_ptr even when the call throws. For example, self plus a 3-item tuple gives 4 arguments
  // and uses the stack, while self plus 9 items gives 10 and uses the heap.
  const std::size_t n = head.size() + tail.size();
  PyObject* small[8];
  std::unique_ptr<PyObject*[]> large;
  PyObject** argv = small;
  if (n > 8) {
    large.reset(new PyObject*[n]);
    argv = large.get();
  }
  std::size_t i = 0;
  for (PyObject* a : head) argv[i++] = a;
  // Tuple items are borrowed, and the tuple keeps them alive for the whole call.
  for (std::size_t j = 0; j < tail.size(); ++j) argv[i++] = PyTuple_GET_ITEM(tail.ptr(), j);
  PyObject* result = PyObject_Vectorcall(callable, argv, n, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

namespace {

// `callable(*head, *args)`, args being optional.
py::object call_with(PyObject* callable, std::initializer_list<PyObject*> head, const py::tuple* args) {
  // A null args means no extra arguments, which is different from an empty tuple only in taking
  // the shorter path.
  return args ? vectorcall_with_tuple(callable, head, *args) : vectorcall(callable, head);
}

}  // namespace

std::optional<bool> number_truth(const py::handle& o) {
  // True, False and None are settled by identity. Any other object answers only through nb_bool,
  // so a type without nb_bool gives nullopt even where Python's bool() would accept it through its
  // length.
  if (o.ptr() == Py_True) return true;
  if (o.ptr() == Py_False || o.is_none()) return false;
  PyNumberMethods* number = Py_TYPE(o.ptr())->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) return std::nullopt;
  const int truth = number->nb_bool(o.ptr());
  // nb_bool signals an error by a negative result with an exception set.
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// ---- trait-method errors ----------------------------------------------------------------------------

py::object PyLinkage::create_trait_method_error(const BTraitable* obj, const BTraitableClass* cls,
                                                const py::handle& trait_name, const py::handle& function_name,
                                                const py::object* value, const py::tuple* args,
                                                const py::error_already_set* error) {
  // An absent object or class is passed as None, an absent value as XNone, absent args as an empty
  // tuple and an absent error as None.
  py::object create = trait_method_error_class().attr("create");
  return create(obj ? obj->py_self() : py::none(), cls ? cls->py_class() : py::none(), trait_name, function_name,
                value ? *value : XNone(), error ? error->value() : py::none(), args ? py::object(*args) : py::tuple());
}

py::error_already_set BTrait::trait_error(py::error_already_set& error, const BTraitable* obj,
                                          const BTraitableClass* cls, const py::object& function,
                                          const py::object* value, const py::tuple* args) const {
  // Interrupts and cycle errors pass unchanged: the one is no failure of the function, the other
  // names its whole path once (wrapping it at every getter on the path would repeat it).
  if (is_interrupt(error) || error.matches(cycle_error_type())) return error;
  // An empty or None slot is reported as None, a callable without a name by its repr.
  py::object function_name = !function || function.is_none()     ? py::none()
                             : py::hasattr(function, "__name__") ? py::getattr(function, "__name__")
                                                                 : py::object(py::repr(function));
  // A null name becomes an empty str, and a non-str name is passed as its str form.
  py::str trait_name = !m_name                         ? py::str("")
                       : PyUnicode_Check(m_name.ptr()) ? py::reinterpret_borrow<py::str>(m_name)
                                                       : py::str(m_name);
  py::object instance = PyLinkage::create_trait_method_error(obj, cls, trait_name, function_name, value, args, &error);
  // The instance is raised as its own type. The error_already_set built next fetches that raised
  // error, so the caller throws the new error, and the original error's value was already handed
  // to create.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  return py::error_already_set();
}

// ---- wrappers ----------------------------------------------------------------------------

namespace {
[[noreturn]] void slot_missing(const BTraitable& obj, const BTrait& t, const char* slot) {
  throw runtime_error(
      fmt::format("{}.{} - no {} function is installed", obj.my_class()->cpp_name(), t.cpp_name(), slot));
}
}  // namespace

py::object BTrait::wrapper_f_get(const BTraitable& obj, const py::tuple* args) const {
  // The instrumented getter is used only when the switch is on and one is installed. Otherwise the
  // plain getter runs.
  const py::object& f = s_use_instrumented_getters && !m_f_get_instrumented.is_none() ? m_f_get_instrumented : m_f_get;
  py::object self = obj.py_self();
  try {
    return call_with(f.ptr(), {self.ptr()}, args);
  } catch (py::error_already_set& e) {
    // The error always names m_f_get, even when the instrumented getter was the one that failed.
    throw trait_error(e, obj, m_f_get, nullptr, args);
  }
}

py::object BTrait::call_obj_trait_value(const py::object& f, const BTraitable& obj, const py::object& value,
                                        const py::tuple* args) const {
  py::object self = obj.py_self();
  py::object trait = py_self();
  try {
    // The Python function is called as f(object, trait, value, *args).
    return call_with(f.ptr(), {self.ptr(), trait.ptr(), value.ptr()}, args);
  } catch (py::error_already_set& e) {
    throw trait_error(e, obj, f, &value, args);
  }
}

py::object BTrait::wrapper_f_verify(const BTraitable& obj) const {
  // A getter that takes arguments has no single value to check, so verification passes. Otherwise
  // the current processor computes the value first, and that computation may run the getter.
  if (m_f_verify.is_none() || m_getter_has_args) return PyLinkage::RC_TRUE();
  py::object value = BTraitableProcessor::current().get_value(const_cast<BTraitable&>(obj), *this);
  return wrapper_f_verify(obj, value);
}

py::object BTrait::wrapper_f_verify(const BTraitable& obj, const py::object& value) const {
  // With no verifier installed, every value passes.
  if (m_f_verify.is_none()) return PyLinkage::RC_TRUE();
  return call_obj_trait_value(m_f_verify, obj, value);
}

py::object BTrait::convert_result(const BTraitable& obj, const py::object& input, py::object result) const {
  // Only XNone marks a failed conversion. A None result is returned as the converted value.
  if (result.ptr() != PyLinkage::xnone_ptr()) return result;
  throw type_error(fmt::format("{}.{} - failed to convert from '{}'", obj.my_class()->cpp_name(),
                               py::str(m_name).cast<std::string>(), py::str(input).cast<std::string>()));
}

py::object BTrait::wrapper_f_from_str(const BTraitable& obj, const py::object& value) const {
  return convert_result(obj, value, call_obj_trait_value(m_f_from_str, obj, value));
}

py::object BTrait::wrapper_f_from_any_xstr(const BTraitable& obj, const py::object& value) const {
  return convert_result(obj, value, call_obj_trait_value(m_f_from_any_xstr, obj, value));
}

bool BTrait::wrapper_f_is_acceptable_type(const BTraitable& obj, const py::object& type) const {
  // A null slot raises here instead of calling a null pointer.
  if (!m_f_is_acceptable_type) slot_missing(obj, *this, "f_is_acceptable_type");
  py::object result = call_obj_trait_value(m_f_is_acceptable_type, obj, type);
  // The result must have a number truth value. For example, returning 1 gives true, while
  // returning a list raises below.
  if (std::optional<bool> truth = number_truth(result)) return *truth;
  throw runtime_error(fmt::format("{}.{} - f_is_acceptable_type returned {}, which is not a truth value",
                                  obj.my_class()->cpp_name(), m_cpp_name, Py_TYPE(result.ptr())->tp_name));
}

py::object BTrait::wrapper_f_to_str(const BTraitable& obj, const py::object& value) const {
  return call_obj_trait_value(m_f_to_str, obj, value);
}

py::object BTrait::wrapper_f_to_id(const BTraitable& obj, const py::object& value) const {
  return call_obj_trait_value(m_f_to_id, obj, value);
}

py::object BTrait::wrapper_f_serialize(const BTraitableClass& cls, const py::object& value) const {
  py::object trait = py_self();
  try {
    // The serializer gets the trait and the value but no object, and its error is reported against
    // the class alone.
    return vectorcall(m_f_serialize.ptr(), {trait.ptr(), value.ptr()});
  } catch (py::error_already_set& e) {
    throw trait_error(e, cls, m_f_serialize, &value, nullptr);
  }
}

py::object BTrait::wrapper_f_deserialize(const BTraitableClass& cls, const py::object& value) const {
  py::object trait = py_self();
  try {
    // The deserializer is called like the serializer, as f(trait, value), with errors reported
    // against the class.
    return vectorcall(m_f_deserialize.ptr(), {trait.ptr(), value.ptr()});
  } catch (py::error_already_set& e) {
    throw trait_error(e, cls, m_f_deserialize, &value, nullptr);
  }
}

py::object BTrait::wrapper_f_choices(const BTraitable& obj) const {
  // A missing choices function is an error, unlike a missing style sheet below.
  if (!m_f_choices) slot_missing(obj, *this, "f_choices");
  py::object self = obj.py_self();
  py::object trait = py_self();
  try {
    return vectorcall(m_f_choices.ptr(), {self.ptr(), trait.ptr()});
  } catch (py::error_already_set& e) {
    throw trait_error(e, obj, m_f_choices, nullptr, nullptr);
  }
}

py::object BTrait::wrapper_f_style_sheet(const BTraitable& obj) const {
  // A missing style sheet is not an error and gives XNone. The installed function receives only
  // the object.
  if (!m_f_style_sheet) return PyLinkage::XNone();
  py::object self = obj.py_self();
  try {
    return vectorcall(m_f_style_sheet.ptr(), {self.ptr()});
  } catch (py::error_already_set& e) {
    throw trait_error(e, obj, m_f_style_sheet, nullptr, nullptr);
  }
}

}  // namespace vorn
