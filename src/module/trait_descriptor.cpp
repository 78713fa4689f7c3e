// TraitDescriptor: a native descriptor that reads and writes a trait's value as an attribute.
//
// `obj.x` calls the current processor's get_value(obj, trait) and `obj.x = v` its
// set_trait_value(obj, trait, v), with the trait held directly (no name lookup) and no binding-layer
// dispatch; `del obj.x` invalidates the value; `Class.x` gives the descriptor itself.
//
// A descriptor may also check assignments (configure_assignment): the value's type against the
// declared one - one identity comparison for a value of exactly that type, isinstance against the
// accepted classes otherwise - and READONLY once the object has its identity. The checked
// attribute assignment of the framework's classes (install_checked_setattr) sends public names to
// these descriptors and refuses the names that are no traits, all without a Python frame.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"
#include "module/native_instance.hpp"

#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>
#include "linkage/detail/forced_unwind.hpp"

#include <fmt/format.h>

#include <pybind11/detail/exception_translation.h>

namespace vorn::bind {

namespace {

struct TraitDescriptorObject {
  PyObject_HEAD BTrait* trait;  // the descriptor, kept alive by trait_object
  PyObject* trait_object;       // the BTrait's Python object
  PyObject* owner;              // the traitable class the trait belongs to
  PyObject* name;               // the trait name (str)
  PyTypeObject* last_type;      // the last object type checked against owner (strong reference)
  // What assignment checks (configure_assignment; by default nothing).
  PyObject* expected;      // the type a value must have (nullptr: any value)
  PyObject* accepted;      // tuple of the classes accepted by isinstance when the type is not exact
  PyObject* check_switch;  // a ContextVar whose value False turns the type check off (or nullptr)
  PyObject* label;         // "Class.trait", for messages
  PyTypeObject* promoted;  // the last other type found a subclass of an accepted class (strong reference)
  bool readonly;           // refuse assignment once the object has its identity
  ReadHint hint;           // the node of the last read (BTraitableProcessor::cached_value)
};

PyTypeObject* g_traitable_type = nullptr;
PyTypeObject* g_descriptor_type = nullptr;

[[noreturn]] void fail_type(const std::string& message) { throw py::type_error(message); }

// The native object behind `obj`, checked to be an instance of the descriptor's class.
BTraitable& traitable_of(TraitDescriptorObject* self, PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type != self->last_type) {
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(self->owner))) {
      py::str qualname(py::handle(reinterpret_cast<PyObject*>(type)).attr("__qualname__"));
      fail_type(fmt::format("Unknown trait {}.{}", qualname.cast<std::string>(), self->trait->cpp_name()));
    }
    Py_INCREF(type);
    Py_XSETREF(self->last_type, type);
  }
  return initialised_traitable(obj);
}

PyObject* descr_get(PyObject* self_obj, PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self_obj);
  return python_entry<PyObject*>(nullptr, [&] {
    BTraitable& target = traitable_of(self, obj);
    BTraitableProcessor& p = BTraitableProcessor::current();
    if (py::object cached = p.cached_value(target, *self->trait, self->hint)) return cached.release().ptr();
    return p.get_value(target, *self->trait).release().ptr();
  });
}

[[noreturn]] void fail_python() { throw py::error_already_set(); }

// Whether the scope switch leaves type checks on (its value is anything but False).
bool checks_switched_on(const TraitDescriptorObject* self) {
  if (self->check_switch == nullptr) return true;
  PyObject* value = nullptr;
  if (PyContextVar_Get(self->check_switch, nullptr, &value) < 0) fail_python();
  bool on = value != Py_False;
  Py_XDECREF(value);
  return on;
}

// Remembers `type` when it is a subclass of an accepted class (then every value of it is an instance,
// whatever its __class__ says), so that the next value of that type is accepted by one comparison:
// an int for a float, numpy numbers. Being a subclass does not change for a class, an ABC only
// gains registered classes.
void remember_accepted(TraitDescriptorObject* self, PyTypeObject* type, PyObject* accepted) {
  int subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), accepted);
  if (subclass < 0) fail_python();
  if (subclass) Py_XSETREF(self->promoted, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
}

// TypeError "<label> expects <type>, got <type>: <value>".
[[noreturn]] void fail_expected(PyObject* label, PyObject* data_type, PyObject* value) {
  py::object expected = py::reinterpret_steal<py::object>(PyObject_GetAttrString(data_type, "__qualname__"));
  if (!expected || !PyUnicode_Check(expected.ptr())) {
    PyErr_Clear();
    expected = py::reinterpret_steal<py::object>(PyObject_Repr(data_type));
    if (!expected) fail_python();
  }
  py::object given = py::reinterpret_steal<py::object>(PyType_GetQualName(Py_TYPE(value)));
  if (!given) fail_python();
  PyErr_Format(PyExc_TypeError, "%U expects %U, got %U: %R", label, expected.ptr(), given.ptr(), value);
  fail_python();
}

// The type check of a value that is not exactly of the expected type: accepted when its type was
// accepted before, when checks are switched off by the scope, when it is an instance of an accepted
// class, or when the processor converts or checks values itself (CONVERT_VALUES, DEBUG); TypeError
// otherwise. The Python code this runs (__instancecheck__, __repr__) may configure the descriptor
// again: what it uses is held here.
void check_type_slow(TraitDescriptorObject* self, PyObject* value) {
  if (Py_TYPE(value) == self->promoted) return;
  if (!checks_switched_on(self)) return;
  py::object accepted = py::reinterpret_borrow<py::object>(self->accepted);
  py::object data_type = py::reinterpret_borrow<py::object>(self->expected);
  py::object label = py::reinterpret_borrow<py::object>(self->label);
  int is_instance = PyObject_IsInstance(value, accepted.ptr());
  if (is_instance < 0) fail_python();
  if (is_instance) {
    remember_accepted(self, Py_TYPE(value), accepted.ptr());
    return;
  }
  if (BTraitableProcessor::current().flags_on(BTraitableProcessor::CONVERT_VALUES | BTraitableProcessor::DEBUG)) {
    return;
  }
  fail_expected(label.ptr(), data_type.ptr(), value);
}

// TypeError unless `value` may be assigned: a value of exactly the expected type, or None, costs
// one comparison.
inline void check_type(TraitDescriptorObject* self, PyObject* value) {
  if (self->expected == nullptr || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(self->expected) ||
      value == Py_None) {
    return;
  }
  check_type_slow(self, value);
}

void check_readonly(const TraitDescriptorObject* self, const BTraitable& target) {
  if (!self->readonly || target.id_value().is_none()) return;
  throw py::attribute_error(
      fmt::format("{} is READONLY: it is set when the object is made or loaded (pass it to "
                  "the constructor) and cannot be assigned afterwards",
                  py::str(self->label).cast<std::string>()));
}

int descr_set(PyObject* self_obj, PyObject* obj, PyObject* value) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  return python_entry(-1, [&]() -> int {
    BTraitable& target = traitable_of(self, obj);
    if (value == nullptr) {
      BTraitableProcessor::current().invalidate_value(target, *self->trait);
      return 0;
    }
    check_type(self, value);
    check_readonly(self, target);
    BTraitableProcessor& p = BTraitableProcessor::current();
    py::object rc = p.set_trait_value(target, *self->trait, py::reinterpret_borrow<py::object>(value));
    if (BRC::truth(rc)) return 0;
    throw py::value_error(fmt::format("{}/{}.{}: {}", target.my_class()->cpp_name(),
                                      target.id_value().cast<std::string>(), self->trait->cpp_name(),
                                      py::str(rc.attr("error")()).cast<std::string>()));
  });
}

PyObject* descr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* trait_object = nullptr;
  PyObject* owner = nullptr;
  static const char* keywords[] = {"trait", "owner", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:TraitDescriptor", const_cast<char**>(keywords), &trait_object,
                                   &owner)) {
    return nullptr;
  }
  try {
    if (trait_object == Py_None) fail_type("TraitDescriptor: trait must not be None");
    BTrait* trait = py::cast<BTrait*>(py::handle(trait_object));
    if (!PyType_Check(owner) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(owner), g_traitable_type)) {
      fail_type("TraitDescriptor: owner must be a subclass of BTraitable");
    }
    auto* self = reinterpret_cast<TraitDescriptorObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->trait = trait;
    self->trait_object = Py_NewRef(trait_object);
    self->owner = Py_NewRef(owner);
    self->name = py::str(trait->name()).release().ptr();
    self->last_type = nullptr;
    self->expected = nullptr;
    self->accepted = nullptr;
    self->check_switch = nullptr;
    self->label = nullptr;
    self->promoted = nullptr;
    self->readonly = false;
    self->hint = ReadHint{};
    return reinterpret_cast<PyObject*>(self);
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

int descr_traverse(PyObject* self_obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  Py_VISIT(self->trait_object);
  Py_VISIT(self->owner);
  Py_VISIT(self->last_type);
  Py_VISIT(self->expected);
  Py_VISIT(self->accepted);
  Py_VISIT(self->check_switch);
  Py_VISIT(self->promoted);
  return 0;
}

int descr_clear(PyObject* self_obj) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  Py_CLEAR(self->trait_object);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->name);
  Py_CLEAR(self->last_type);
  Py_CLEAR(self->expected);
  Py_CLEAR(self->accepted);
  Py_CLEAR(self->check_switch);
  Py_CLEAR(self->label);
  Py_CLEAR(self->promoted);
  return 0;
}

void descr_dealloc(PyObject* self_obj) {
  PyObject_GC_UnTrack(self_obj);
  descr_clear(self_obj);
  Py_TYPE(self_obj)->tp_free(self_obj);
}

PyObject* descr_repr(PyObject* self_obj) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  return PyUnicode_FromFormat("<trait %U of %s>", self->name, reinterpret_cast<PyTypeObject*>(self->owner)->tp_name);
}

PyObject* get_trait(PyObject* self_obj, void*) {
  return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->trait_object);
}
PyObject* get_name(PyObject* self_obj, void*) {
  return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->name);
}
PyObject* get_owner(PyObject* self_obj, void*) {
  return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->owner);
}

PyObject* configure_assignment(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  PyObject* data_type = Py_None;
  PyObject* accepted = Py_None;
  int readonly = 0;
  PyObject* check_switch = Py_None;
  PyObject* label = Py_None;
  static const char* keywords[] = {"data_type", "accepted", "readonly", "check_switch", "label", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOpOO:configure_assignment", const_cast<char**>(keywords),
                                   &data_type, &accepted, &readonly, &check_switch, &label)) {
    return nullptr;
  }
  if (accepted != Py_None && !PyTuple_Check(accepted)) {
    return PyErr_Format(PyExc_TypeError, "configure_assignment: accepted must be a tuple of classes or None, not %R",
                        accepted);
  }
  if (data_type != Py_None && !PyType_Check(data_type)) {
    return PyErr_Format(PyExc_TypeError, "configure_assignment: data_type must be a class or None, not %R", data_type);
  }
  if (check_switch != Py_None && !PyContextVar_CheckExact(check_switch)) {
    return PyErr_Format(PyExc_TypeError, "configure_assignment: check_switch must be a ContextVar or None");
  }
  if (label != Py_None && !PyUnicode_Check(label)) {
    return PyErr_Format(PyExc_TypeError, "configure_assignment: label must be a str or None");
  }
  PyObject* new_label = nullptr;
  if (label != Py_None) {
    new_label = Py_NewRef(label);
  } else {
    PyObject* owner = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(self->owner));
    if (owner == nullptr) return nullptr;
    new_label = PyUnicode_FromFormat("%U.%U", owner, self->name);
    Py_DECREF(owner);
    if (new_label == nullptr) return nullptr;
  }
  bool typed = data_type != Py_None;
  Py_XSETREF(self->label, new_label);
  Py_XSETREF(self->expected, typed ? Py_NewRef(data_type) : nullptr);
  // without a tuple of accepted classes, values of the type itself (and its subclasses)
  Py_XSETREF(self->accepted, !typed ? nullptr : accepted != Py_None ? Py_NewRef(accepted) : Py_NewRef(data_type));
  Py_XSETREF(self->check_switch, check_switch != Py_None ? Py_NewRef(check_switch) : nullptr);
  Py_CLEAR(self->promoted);
  self->readonly = readonly != 0;
  Py_RETURN_NONE;
}

PyObject* check_type_method(PyObject* self_obj, PyObject* value) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  return python_entry<PyObject*>(nullptr, [&] {
    check_type(self, value);
    return Py_NewRef(Py_None);
  });
}

PyObject* install_checked_setattr_method(PyObject*, PyObject* cls);

PyMethodDef g_methods[] = {
    {"configure_assignment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configure_assignment)),
     METH_VARARGS | METH_KEYWORDS,
     "configure_assignment($self, /, *, data_type=None, accepted=None, readonly=False, check_switch=None, "
     "label=None)\n--\n\nWhat assigning a value checks. data_type: the class values must have (None: any "
     "value); a value of another class is accepted when it is None or an instance of `accepted` (a tuple, "
     "default (data_type,)), when the ContextVar check_switch holds False, or when the current processor "
     "converts or checks values itself; otherwise TypeError '<label> expects <type>, got <type>: <value>'. "
     "readonly: AttributeError once the object has its identity. label: the name in messages "
     "(default '<owner>.<name>')."},
    {"check_type", check_type_method, METH_O,
     "check_type($self, value, /)\n--\n\nTypeError when assigning `value` would be refused for its type."},
    {"install_checked_setattr", install_checked_setattr_method, METH_O | METH_STATIC,
     "install_checked_setattr(cls, /)\n--\n\nChecked attribute assignment for instances of `cls` (a "
     "BTraitable subclass) and its subclasses: a public name must be a trait (whose descriptor checks the "
     "value) or another data descriptor of the class (a property with a setter), else AttributeError; names "
     "starting with '_' are ordinary attributes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"trait", get_trait, nullptr, "the BTrait this descriptor reads and writes", nullptr},
    {"name", get_name, nullptr, "the trait name", nullptr},
    {"owner", get_owner, nullptr, "the traitable class the trait belongs to", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(descr_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(descr_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(descr_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(descr_set)},
    {Py_tp_repr, reinterpret_cast<void*>(descr_repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("TraitDescriptor(trait, owner): a trait's value as an attribute of owner's "
                                  "instances. Reading gets the value, assigning sets it, deleting invalidates it.")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "pyvorn_kernel.TraitDescriptor", sizeof(TraitDescriptorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_slots,
};

// ---- checked attribute assignment ----

bool is_private(PyObject* name) { return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_'; }

int refuse_name(PyObject* obj, PyObject* name) {
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  if (qualname == nullptr) return -1;
  PyErr_Format(PyExc_AttributeError,
               "%U has no trait %R (traitable objects take only their declared traits as attributes; declare it "
               "in the class body)",
               qualname, name);
  Py_DECREF(qualname);
  return -1;
}

// Assignment to an attribute of a traitable object: a trait goes straight to its descriptor (which
// checks the value), a name starting with `_` and any other data descriptor of the class (a
// property with a setter) work as usual, any other name is refused. Deletion is the usual one.
int checked_setattro(PyObject* obj, PyObject* name, PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(name) || is_private(name)) return PyObject_GenericSetAttr(obj, name, value);
  PyObject* descr = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
  if (descr == nullptr) return refuse_name(obj, name);
  if (Py_TYPE(descr) == g_descriptor_type) {
    Py_INCREF(descr);  // the setter may run code that replaces the class attribute
    int result = descr_set(descr, obj, value);
    Py_DECREF(descr);
    return result;
  }
  if (Py_TYPE(descr)->tp_descr_set == nullptr) return refuse_name(obj, name);
  return PyObject_GenericSetAttr(obj, name, value);
}

// The slot wrapper `object.<name>` of tp_setattro, whose signature description a wrapper of another
// function for the same slot shares.
wrapperbase* setattro_wrapper_base(const char* name) {
  py::object descr =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name));
  if (!descr) throw py::error_already_set();
  if (!Py_IS_TYPE(descr.ptr(), &PyWrapperDescr_Type)) throw py::type_error("object has no slot wrapper");
  return reinterpret_cast<PyWrapperDescrObject*>(descr.ptr())->d_base;  // static: outlives the wrapper
}

void install_slot_wrapper(PyTypeObject* type, const char* name) {
  py::object wrapper = py::reinterpret_steal<py::object>(
      PyDescr_NewWrapper(type, setattro_wrapper_base(name), reinterpret_cast<void*>(checked_setattro)));
  if (!wrapper) throw py::error_already_set();
  py::setattr(reinterpret_cast<PyObject*>(type), name, wrapper);
}

// Makes checked_setattro the tp_setattro of `cls` and of its subclasses: slot wrappers of it as the
// class's `__setattr__` and `__delattr__` let the type machinery use the function itself (no call
// through a method), and keep `super().__setattr__` working in subclasses that define their own.
void install_checked_setattr(py::handle cls) {
  if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), g_traitable_type)) {
    throw py::type_error("install_checked_setattr: the class must be a subclass of BTraitable");
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  install_slot_wrapper(type, "__setattr__");
  install_slot_wrapper(type, "__delattr__");
}

PyObject* install_checked_setattr_method(PyObject*, PyObject* cls) {
  return python_entry<PyObject*>(nullptr, [&] {
    install_checked_setattr(cls);
    return Py_NewRef(Py_None);
  });
}

}  // namespace

void bind_trait_descriptor(py::module_& m) {
  g_traitable_type = reinterpret_cast<PyTypeObject*>(py::object(m.attr("BTraitable")).release().ptr());
  PyObject* type = PyType_FromSpec(&g_spec);
  if (type == nullptr) throw py::error_already_set();
  g_descriptor_type = reinterpret_cast<PyTypeObject*>(type);
  m.add_object("TraitDescriptor", py::reinterpret_steal<py::object>(type));
}

}  // namespace vorn::bind
