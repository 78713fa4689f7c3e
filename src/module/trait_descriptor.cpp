// TraitDescriptor: a native descriptor that reads and writes a trait's value as an attribute.
//
// `obj.x` calls the current processor's get_value(obj, trait) and `obj.x = v` its
// set_trait_value(obj, trait, v), with the trait held directly (no name lookup) and no binding-layer
// dispatch; `del obj.x` invalidates the value; `Class.x` gives the descriptor itself.
#include "module/bindings.hpp"
#include "module/kernel_call.hpp"
#include "module/native_instance.hpp"

#include <vorn/forced_unwind.hpp>
#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include <pybind11/detail/exception_translation.h>

namespace vorn::bind {

namespace {

struct TraitDescriptorObject {
  PyObject_HEAD
  BTrait* trait;           // the descriptor, kept alive by trait_object
  PyObject* trait_object;  // the BTrait's Python object
  PyObject* owner;         // the traitable class the trait belongs to
  PyObject* name;          // the trait name (str)
  PyTypeObject* last_type; // the last object type checked against owner (strong reference)
};

PyTypeObject* g_traitable_type = nullptr;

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
    return BTraitableProcessor::current().get_value(target, *self->trait).release().ptr();
  });
}

int descr_set(PyObject* self_obj, PyObject* obj, PyObject* value) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  return python_entry(-1, [&]() -> int {
    BTraitable& target = traitable_of(self, obj);
    BTraitableProcessor& p = BTraitableProcessor::current();
    if (value == nullptr) {
      p.invalidate_value(target, *self->trait);
      return 0;
    }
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
  return 0;
}

int descr_clear(PyObject* self_obj) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  Py_CLEAR(self->trait_object);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->name);
  Py_CLEAR(self->last_type);
  return 0;
}

void descr_dealloc(PyObject* self_obj) {
  PyObject_GC_UnTrack(self_obj);
  descr_clear(self_obj);
  Py_TYPE(self_obj)->tp_free(self_obj);
}

PyObject* descr_repr(PyObject* self_obj) {
  auto* self = reinterpret_cast<TraitDescriptorObject*>(self_obj);
  return PyUnicode_FromFormat("<trait %U of %s>", self->name,
                              reinterpret_cast<PyTypeObject*>(self->owner)->tp_name);
}

PyObject* get_trait(PyObject* self_obj, void*) {
  return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->trait_object);
}
PyObject* get_name(PyObject* self_obj, void*) { return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->name); }
PyObject* get_owner(PyObject* self_obj, void*) {
  return Py_NewRef(reinterpret_cast<TraitDescriptorObject*>(self_obj)->owner);
}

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
    {Py_tp_doc, const_cast<char*>("TraitDescriptor(trait, owner): a trait's value as an attribute of owner's "
                                  "instances. Reading gets the value, assigning sets it, deleting invalidates it.")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "pyvorn_kernel.TraitDescriptor",
    sizeof(TraitDescriptorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

}  // namespace

void bind_trait_descriptor(py::module_& m) {
  g_traitable_type = reinterpret_cast<PyTypeObject*>(py::object(m.attr("BTraitable")).release().ptr());
  PyObject* type = PyType_FromSpec(&g_spec);
  if (type == nullptr) throw py::error_already_set();
  m.add_object("TraitDescriptor", py::reinterpret_steal<py::object>(type));
}

}  // namespace vorn::bind
