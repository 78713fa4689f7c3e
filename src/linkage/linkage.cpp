// PyLinkage: building, caching and releasing the configured Python objects.
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>

#include <fmt/format.h>

#include <iostream>

namespace vorn {

// The installed linkage, owned through this pointer: init swaps in a fully built one and deletes
// the old, and clear deletes it and resets the pointer to null.
PyLinkage* PyLinkage::s_py_linkage = nullptr;
// init calls redirect_stdout_to_python only while this is null, so calling init again does not
// redirect a second time.
std::streambuf* PyLinkage::s_std_stream_buf = nullptr;
std::streambuf* PyLinkage::s_py_stream_buf = nullptr;

namespace {

// Maps a key to the spelling of its enumerator by position, so this table's order must match the
// order in which CORE_VORN declares its members. It is used only to name a fallback module in
// import_attr's error message.
const char* key_name(CORE_VORN key) {
  static const char* const names[] = {"PACKAGE_NAME",
                                      "XNONE_MODULE_NAME",
                                      "XNONE_CLASS_NAME",
                                      "RC_MODULE_NAME",
                                      "RC_TRUE_NAME",
                                      "NUCLEUS_MODULE_NAME",
                                      "NUCLEUS_CLASS_NAME",
                                      "TRAITABLE_ID_MODULE_NAME",
                                      "TRAITABLE_ID_CLASS_NAME",
                                      "TRAIT_METHOD_ERROR_MODULE_NAME",
                                      "TRAIT_METHOD_ERROR_CLASS_NAME",
                                      "PACKAGE_REFACTORING_MODULE_NAME",
                                      "PACKAGE_REFACTORING_CLASS_NAME",
                                      "PACKAGE_REFACTORING_FIND_CLASS",
                                      "PACKAGE_REFACTORING_FIND_CLASS_ID"};
  return names[static_cast<int>(key)];
}

// Raises `type(message)` with the pending Python error `cause` as its __cause__ (an interrupt
// goes on unchanged).
[[noreturn]] void raise_with_cause(py::error_already_set& cause, PyObject* type, const std::string& message) {
  // Exceptions outside Exception, such as KeyboardInterrupt, are rethrown as they are, so that
  // Ctrl-C is not reported as a configuration error.
  if (is_interrupt(cause)) throw;
  // raise_from leaves the new Python error pending with `cause` chained as its __cause__. The
  // throw below captures that pending error into a C++ exception, which carries it back to Python.
  py::raise_from(cause, type, message.c_str());
  throw py::error_already_set();
}

// Process-lifetime Python objects: they are never released, so nothing touches Python after
// the interpreter is finalised.
py::handle cached_attr(const char* module, const char* name) {
  // release() gives up ownership, so the reference count is never decremented and the object stays
  // alive for the whole process.
  return py::object(py::module_::import(module).attr(name)).release();
}

}  // namespace

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so the match
// returns 0 and they count as interrupts. A ValueError matches, so it does not.
bool is_interrupt(const py::error_already_set& error) {
  return PyErr_GivenExceptionMatches(error.type().ptr(), PyExc_Exception) == 0;
}

[[noreturn]] void PyLinkage::throw_not_initialized() {
  throw runtime_error("vorn linkage is not initialised: call PyLinkage.init(config) first");
}

// The enum is cast to a Python object and used as the dict key: a missing key raises KeyError, and
// a value that is not a string fails the cast. With `module_name`, the package name is put in
// front, e.g. package "pkg" and value "rc" give "pkg.rc", so m_package_name must be read first.
std::string PyLinkage::read_key(CORE_VORN key, bool module_name) const {
  py::object value = m_config[py::cast(key)];
  auto text = value.cast<std::string>();
  return module_name ? m_package_name + "." + text : text;
}

py::object PyLinkage::import_attr(CORE_VORN module_key, CORE_VORN attr_key) const {
  // This fallback name, e.g. "pkg.XNONE_MODULE_NAME", is replaced by the configured name once
  // read_key succeeds. If the key itself is missing, the error message still names a module.
  std::string module = m_package_name + "." + key_name(module_key);
  try {
    module = read_key(module_key, true);
    return py::module_::import(module.c_str()).attr(read_key(attr_key, false).c_str());
  } catch (py::error_already_set& e) {
    raise_with_cause(e, PyExc_ValueError, fmt::format("Failed to import module: {}", module));
  }
}

// m_config is stored first because read_key reads it, and PACKAGE_NAME is read before any
// import_attr because those calls prefix it. Any throw leaves this object half-built, and init
// then discards it.
void PyLinkage::build(const py::dict& config) {
  m_config = config;
  py::module_ builtins = py::module_::import("builtins");
  m_type = builtins.attr("type");
  m_bool = builtins.attr("bool");
  m_int = builtins.attr("int");
  m_float = builtins.attr("float");
  m_complex = builtins.attr("complex");
  m_str = builtins.attr("str");
  m_list = builtins.attr("list");
  m_tuple = builtins.attr("tuple");
  m_dict = builtins.attr("dict");
  m_dict_get = m_dict.attr("get");
  m_bytes = builtins.attr("bytes");
  m_classmethod = builtins.attr("classmethod");
  py::module_ datetime = py::module_::import("datetime");
  m_datetime = datetime.attr("datetime");
  m_date = datetime.attr("date");
  m_fromisoformat = m_date.attr("fromisoformat");
  m_fromordinal = m_date.attr("fromordinal");
  m_toordinal = m_date.attr("toordinal");
  m_package_name = read_key(CORE_VORN::PACKAGE_NAME, false);
  m_xnone = import_attr(CORE_VORN::XNONE_MODULE_NAME, CORE_VORN::XNONE_CLASS_NAME);
  m_nucleus_class = import_attr(CORE_VORN::NUCLEUS_MODULE_NAME, CORE_VORN::NUCLEUS_CLASS_NAME);
  m_traitable_id_class = import_attr(CORE_VORN::TRAITABLE_ID_MODULE_NAME, CORE_VORN::TRAITABLE_ID_CLASS_NAME);
  m_trait_method_error_class =
      import_attr(CORE_VORN::TRAIT_METHOD_ERROR_MODULE_NAME, CORE_VORN::TRAIT_METHOD_ERROR_CLASS_NAME);
  py::object refactoring =
      import_attr(CORE_VORN::PACKAGE_REFACTORING_MODULE_NAME, CORE_VORN::PACKAGE_REFACTORING_CLASS_NAME);
  try {
    // uuid6 is imported separately, and a failure to import it is turned into a ValueError that
    // has the import error as its cause.
    m_uuid7 = py::module_::import("uuid6").attr("uuid7");
  } catch (py::error_already_set& e) {
    raise_with_cause(e, PyExc_ValueError, "Failed to import module: uuid6");
  }
  try {
    m_find_class = refactoring.attr(read_key(CORE_VORN::PACKAGE_REFACTORING_FIND_CLASS, false).c_str());
    m_find_class_id = refactoring.attr(read_key(CORE_VORN::PACKAGE_REFACTORING_FIND_CLASS_ID, false).c_str());
  } catch (py::error_already_set& e) {
    raise_with_cause(e, PyExc_ValueError, "Failed to cache pf_class methods");
  }
  // Argument tuples built once, so callers do not rebuild them on each use.
  m_choices_args = py::make_tuple(m_xnone, py::str("__choices"));
  m_style_sheet_args = py::make_tuple(m_xnone, py::str("__style_sheet"));
}

// The new linkage is built completely before the installed one is touched, so a bad config leaves
// the previous linkage in force.
void PyLinkage::init(const py::dict& config) {
  if (s_std_stream_buf == nullptr) redirect_stdout_to_python();
  auto* fresh = new PyLinkage();
  try {
    fresh->build(config);
  } catch (...) {
    delete fresh;  // a linkage that failed half-way is not installed
    throw;
  }
  // The old linkage is deleted only after the new one has been built successfully.
  delete s_py_linkage;
  s_py_linkage = fresh;
}

void PyLinkage::clear() {
  remove_stdout_redirect();
  delete s_py_linkage;
  s_py_linkage = nullptr;
}

// The rc module is imported lazily on the first call, and the result is cached in the current
// linkage.
const py::object& PyLinkage::RC_TRUE() {
  if (get().m_rc_true) return get().m_rc_true;
  py::object key = py::cast(CORE_VORN::RC_MODULE_NAME);
  // When the RC module key is absent, the dict lookup's own KeyError surfaces before any import is
  // tried, rather than a wrapped ValueError.
  if (!get().m_config.contains(key)) {
    py::object missing = get().m_config[key];  // raises the KeyError of the lookup
  }
  std::string module = get().read_key(CORE_VORN::RC_MODULE_NAME, true);
  py::object rc_true;
  try {
    std::string name = get().read_key(CORE_VORN::RC_TRUE_NAME, false);
    rc_true = py::module_::import(module.c_str()).attr(name.c_str());
  } catch (py::error_already_set& e) {
    raise_with_cause(e, PyExc_ValueError, fmt::format("Failed to import module: {}", module));
  }
  // The import ran Python code, which may have replaced the linkage: store into the current one.
  const PyLinkage& l = get();
  // A nested call during the import may already have stored a value: the first one stored is kept,
  // and every caller gets the same object.
  if (!l.m_rc_true) l.m_rc_true = std::move(rc_true);
  return l.m_rc_true;
}

// ---- plain helpers ---------------------------------------------------------------------

py::object PyLinkage::type(const py::handle& obj) {
  // Py_TYPE gives a borrowed pointer, so it is borrowed into a new owning reference.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

bool PyLinkage::issubclass(const py::handle& a, const py::handle& b) {
  // PyObject_IsSubclass returns -1 with a Python error set, e.g. when `b` is not a class; that
  // error is thrown.
  int r = PyObject_IsSubclass(a.ptr(), b.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The module is imported and the attribute looked up on every call; repeated imports are served
// from sys.modules.
bool PyLinkage::is_instance(const py::handle& obj, const char* module_name, const char* class_name) {
  py::object cls = py::module_::import(module_name).attr(class_name);
  return py::isinstance(obj, cls);
}

py::object PyLinkage::dict_keys(const py::handle& obj) { return obj.attr("keys")(); }
py::object PyLinkage::dict_values(const py::handle& obj) { return obj.attr("values")(); }

// The object's address, the same value that CPython's id() returns.
std::uint64_t PyLinkage::python_id(const py::handle& obj) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(obj.ptr()));
}

py::object PyLinkage::pickle(const py::handle& obj) {
  // A function-local static: the lookup runs once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static py::handle dumps = cached_attr("pickle", "dumps");
  try {
    return dumps(obj);
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
    // Any other error becomes value_error, which carries the Python message text.
    throw value_error(fmt::format("Failed to pickle\n{}", py::str(e.value()).cast<std::string>()));
  }
}

py::object PyLinkage::unpickle(const py::handle& data) {
  static py::handle loads = cached_attr("pickle", "loads");
  try {
    return loads(data);
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
    throw value_error(fmt::format("Failed to unpickle\n{}", py::str(e.value()).cast<std::string>()));
  }
}

// Returns the exact type that all items share, or None when the iterable is empty or the types
// differ. Subclasses count as different types: [1, 2] gives int, but [1, True] gives None because
// bool is a distinct type.
py::object PyLinkage::same_type(const py::handle& values) {
  py::iterator it = py::iter(values);
  if (it == py::iterator::sentinel()) return py::none();
  PyTypeObject* first = Py_TYPE((*it).ptr());
  for (++it; it != py::iterator::sentinel(); ++it) {
    if (Py_TYPE((*it).ptr()) != first) return py::none();
  }
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(first));
}

// ---- helpers that need the linkage -------------------------------------------------------

py::object PyLinkage::dict_get(const py::handle& dict, const py::handle& key) {
  get();
  if (PyDict_Check(dict.ptr())) {
    PyObject* found = nullptr;
    // Returns 1 with a new reference in `found`, 0 with `found` null when the key is absent, or -1
    // with an error set. An absent key yields the XNONE sentinel, not None.
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
    // Read the linkage again: the key's __eq__ may have replaced it.
    return found ? py::reinterpret_steal<py::object>(found) : get().m_xnone;
  }
  // Non-dict mappings go through dict.get with XNONE as the default. The callable is copied out
  // first, so it stays alive even if the call replaces the linkage.
  py::object dict_get = get().m_dict_get;
  return dict_get(dict, key, get().m_xnone);
}

py::object PyLinkage::traitable_id(const py::handle& value, const py::handle& collection_name) {
  return get().m_traitable_id_class(value, collection_name);
}

py::object PyLinkage::find_class(const py::handle& class_id) { return get().m_find_class(class_id); }

py::object PyLinkage::find_class_id(const py::handle& cls) { return get().m_find_class_id(cls); }

// The hex attribute of the UUID: 32 hex digits without dashes.
py::str PyLinkage::uuid7() { return get().m_uuid7().attr("hex"); }

py::object PyLinkage::fromisoformat(const py::handle& s) { return get().m_fromisoformat(s); }

py::object PyLinkage::fromordinal(int n) { return get().m_fromordinal(n); }

std::int32_t PyLinkage::toordinal(const py::handle& d) { return get().m_toordinal(d).cast<std::int32_t>(); }

// The path is appended, so entries already on sys.path take precedence over it during imports.
void PyLinkage::add_to_py_path(const std::string& path) {
  py::module_::import("sys").attr("path").attr("append")(py::str(path));
}

}  // namespace vorn
