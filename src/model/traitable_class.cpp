// BTraitableClass: metadata of a traitable Python class.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace vorn {

namespace {

// Truth of a class switch: True/False/None directly, other objects by their number-protocol bool.
bool switch_value(const py::object& cls, const std::string& class_name, const char* name) {
  // The error names the class and the switch, e.g. "Trade.s_embeddable must be a bool, not str".
  py::object value = cls.attr(name);
  if (std::optional<bool> truth = number_truth(value)) return *truth;
  throw runtime_error(fmt::format("{}.{} must be a bool, not {}", class_name, name, Py_TYPE(value.ptr())->tp_name));
}

// A trait directory entry as a descriptor; null for XNone (no trait).
BTrait* trait_entry(const std::string& class_name, const py::handle& key, const py::handle& entry) {
  // An XNone entry means no trait, and the callers skip it; any other object that is not a BTrait
  // raises a runtime_error that names the key.
  if (entry.ptr() == PyLinkage::xnone_ptr()) return nullptr;
  if (!py::isinstance<BTrait>(entry)) {
    throw runtime_error(fmt::format("{}.{} - the trait directory holds {}, not a BTrait", class_name,
                                    py::str(key).cast<std::string>(), Py_TYPE(entry.ptr())->tp_name));
  }
  return entry.cast<BTrait*>();
}

py::dict as_dict(const py::object& mapping) {
  // A real dict is kept as the same object, so later changes to the class's s_dir are seen; any
  // other mapping is copied into a new dict once, at construction.
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping);
  return py::dict(mapping);
}

}  // namespace

// m_cpp_name is built from m_name, and the switches use m_cpp_name in their errors, so m_name and
// m_cpp_name must be declared before the members that read them.
BTraitableClass::BTraitableClass(const py::object& cls)
    : m_py_class(cls),
      m_from_id(cls.attr("from_id")),
      m_name(py::str(cls.attr("__qualname__"))),
      m_cpp_name(m_name.cast<std::string>()),
      m_trait_dir(as_dict(cls.attr("s_dir"))),
      m_custom_collection(switch_value(cls, m_cpp_name, "s_custom_collection")),
      m_embeddable(switch_value(cls, m_cpp_name, "s_embeddable")),
      m_default_cache(switch_value(cls, m_cpp_name, "s_default_cache")) {}

BTraitableClass::BTraitableClass(const BTraitableClass& other) = default;
BTraitableClass::BTraitableClass(BTraitableClass&& other) noexcept = default;
BTraitableClass& BTraitableClass::operator=(const BTraitableClass& other) = default;
BTraitableClass& BTraitableClass::operator=(BTraitableClass&& other) noexcept = default;

// While Python runs, the member destructors release the references normally; after shutdown,
// release() gives up each handle without touching the interpreter.
BTraitableClass::~BTraitableClass() {
  if (Py_IsInitialized()) return;
  for (py::object* o :
       {&m_py_class, &m_from_id, static_cast<py::object*>(&m_name), static_cast<py::object*>(&m_trait_dir)}) {
    o->release();
  }
}

// The class is storable when at least one trait gives false for flags_on(RUNTIME | RESERVED);
// XNone entries are skipped, and an empty directory gives false.
bool BTraitableClass::is_storable_get() const {
  for (auto item : m_trait_dir) {
    const BTrait* trait = trait_entry(m_cpp_name, item.first, item.second);
    if (trait && !trait->flags_on(TraitFlags::RUNTIME | TraitFlags::RESERVED)) return true;
  }
  return false;
}

// The id is endogenous when any trait in the directory has the ID flag.
bool BTraitableClass::is_id_endogenous_get() const {
  for (auto item : m_trait_dir) {
    const BTrait* trait = trait_entry(m_cpp_name, item.first, item.second);
    if (trait && trait->flags_on(TraitFlags::ID)) return true;
  }
  return false;
}

// Embeddable classes and any CACHE_ONLY process context rule out the store even when the class is
// storable.
bool BTraitableClass::may_exist_in_store() const {
  return is_storable() && !m_embeddable && !BProcessContext::PC.flags_on(BProcessContext::CACHE_ONLY);
}

bool BTraitableClass::is_bundle() const { return py::cast<bool>(m_py_class.attr("is_bundle")()); }

py::object BTraitableClass::serialize_class_id() const { return m_py_class.attr("serialize_class_id")(); }

py::object BTraitableClass::deserialize_class_id(const py::handle& x) const {
  return m_py_class.attr("deserialize_class_id")(x);
}

py::object BTraitableClass::from_id(const py::handle& id) const { return m_from_id(id); }

py::object BTraitableClass::get_field(const py::handle& data, const py::handle& key, bool required) const {
  // dict_get gives XNone for a missing key; an optional field then becomes Python None, and a
  // required one raises ValueError.
  py::object value = PyLinkage::dict_get(data, key);
  if (value.ptr() != PyLinkage::xnone_ptr()) return value;
  if (!required) return py::none();
  throw value_error(fmt::format("{} - {} field is missing in {}", m_cpp_name, py::str(key).cast<std::string>(),
                                py::str(data).cast<std::string>()));
}

BTrait* BTraitableClass::find_trait(const py::handle& name) const {
  PyObject* found = nullptr;
  // PyDict_GetItemRef returns -1 on error and gives a new reference, which reinterpret_steal takes
  // over so that every return below releases it.
  if (PyDict_GetItemRef(m_trait_dir.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
  if (found == nullptr) return nullptr;
  py::object entry = py::reinterpret_steal<py::object>(found);
  // Fast path for the common case: an exact BTrait wrapper, whose native pointer is read directly.
  static PyTypeObject* const trait_type = reinterpret_cast<PyTypeObject*>(py::type::of<BTrait>().ptr());
  // Only an instance of exactly BTrait, with a simple layout and a built holder, takes the fast
  // path; subclasses and every other case are checked and cast by trait_entry.
  if (Py_TYPE(found) == trait_type) {
    auto* inst = reinterpret_cast<py::detail::instance*>(found);
    if (inst->simple_layout && inst->simple_holder_constructed && inst->simple_value_holder[0] != nullptr) {
      return static_cast<BTrait*>(inst->simple_value_holder[0]);
    }
  }
  return trait_entry(m_cpp_name, name, entry);
}

bool BTraitableClass::instance_in_cache(const TID& tid) {
  BTraitableProcessor& p = BTraitableProcessor::current();
  // The cache is chosen by the same rule as in the BTraitable constructor: the default cache for
  // default-cache classes, otherwise the current cache.
  XCache* cache = tid.cls()->is_default_cache() ? p.default_cache() : p.cache();
  return cache != nullptr && cache->find_object_cache(tid) != nullptr;
}

// The store is consulted only when no cache holds the object.
bool BTraitableClass::instance_exists(const TID& tid) const { return instance_in_cache(tid) || instance_in_store(tid); }

}  // namespace vorn
