// Python linkage: the configured Python objects of the framework and small Python helpers.
#pragma once

#include <vorn/common.hpp>

#include <streambuf>
#include <string>

namespace vorn {

// Keys of the configuration dictionary given to PyLinkage::init.
enum class CORE_VORN : int {
  PACKAGE_NAME = 0,
  XNONE_MODULE_NAME = 1,
  XNONE_CLASS_NAME = 2,
  RC_MODULE_NAME = 3,
  RC_TRUE_NAME = 4,
  NUCLEUS_MODULE_NAME = 5,
  NUCLEUS_CLASS_NAME = 6,
  TRAITABLE_ID_MODULE_NAME = 7,
  TRAITABLE_ID_CLASS_NAME = 8,
  TRAIT_METHOD_ERROR_MODULE_NAME = 9,
  TRAIT_METHOD_ERROR_CLASS_NAME = 10,
  PACKAGE_REFACTORING_MODULE_NAME = 11,
  PACKAGE_REFACTORING_CLASS_NAME = 12,
  PACKAGE_REFACTORING_FIND_CLASS = 13,
  PACKAGE_REFACTORING_FIND_CLASS_ID = 14,
};

class BTraitable;
class BTraitableClass;

// The process-wide record of configured Python objects. Built by init(config), released by clear().
// Every accessor except init, clear and the plain Python helpers needs a current linkage and
// throws a runtime error (Python RuntimeError) when there is none.
class PyLinkage {
 public:
  static void init(const py::dict& config);
  static void clear();
  static bool is_initialized() noexcept { return s_py_linkage != nullptr; }

  // Cached built-in classes (new references).
  static py::object type_class() { return get().m_type; }
  static py::object bool_class() { return get().m_bool; }
  static py::object int_class() { return get().m_int; }
  static py::object float_class() { return get().m_float; }
  static py::object complex_class() { return get().m_complex; }
  static py::object str_class() { return get().m_str; }
  static py::object bytes_class() { return get().m_bytes; }
  static py::object classmethod_class() { return get().m_classmethod; }
  static py::object list_class() { return get().m_list; }
  static py::object tuple_class() { return get().m_tuple; }
  static py::object dict_class() { return get().m_dict; }
  static py::object datetime_class() { return get().m_datetime; }
  static py::object date_class() { return get().m_date; }

  // The framework's null value. Returned by reference: it is read on every value access.
  static const py::object& XNone() { return get().m_xnone; }
  static PyObject* xnone_ptr() { return get().m_xnone.ptr(); }
  static py::object nucleus_class() { return get().m_nucleus_class; }
  static py::object traitable_id_class() { return get().m_traitable_id_class; }
  static py::object trait_method_error_class() { return get().m_trait_method_error_class; }
  static const py::object& RC_TRUE();
  // The shared success return code if it was already looked up, else nullptr. Never raises.
  static PyObject* known_rc_true() noexcept {
    return s_py_linkage != nullptr ? s_py_linkage->m_rc_true.ptr() : nullptr;
  }
  static const py::tuple& choices_args() { return get().m_choices_args; }
  static const py::tuple& style_sheet_args() { return get().m_style_sheet_args; }
  static const std::string& package_name() { return get().m_package_name; }
  static const py::dict& config() { return get().m_config; }

  // Plain Python helpers (need no linkage).
  static py::object type(const py::handle& obj);
  static bool issubclass(const py::handle& a, const py::handle& b);
  static bool is_instance(const py::handle& obj, const char* module_name, const char* class_name);
  static py::object dict_keys(const py::handle& obj);
  static py::object dict_values(const py::handle& obj);
  static std::uint64_t python_id(const py::handle& obj) noexcept;
  static py::object pickle(const py::handle& obj);
  static py::object unpickle(const py::handle& data);
  // The exact type shared by every element of an iterable, else None (empty: None).
  static py::object same_type(const py::handle& values);
  static py::object same_exact_type(const py::handle& values) { return same_type(values); }

  // Helpers that need the linkage.
  static py::object dict_get(const py::handle& dict, const py::handle& key);
  static py::object traitable_id(const py::handle& value, const py::handle& collection_name);
  static py::object find_class(const py::handle& class_id);
  static py::object find_class_id(const py::handle& cls);
  static py::str uuid7();
  static py::object fromisoformat(const py::handle& s);
  static py::object fromordinal(int n);
  static std::int32_t toordinal(const py::handle& d);
  static void add_to_py_path(const std::string& path);

  // Builds the configured trait-method error (see BTrait::trait_error).
  static py::object create_trait_method_error(const BTraitable* obj, const BTraitableClass* cls,
                                              const py::handle& trait_name, const py::handle& function_name,
                                              const py::object* value, const py::tuple* args,
                                              const py::error_already_set* error);

  // Standard-output forwarding to sys.stdout.
  static void redirect_stdout_to_python();
  // Called once before the interpreter finalises: native output must not reach Python later.
  static void remove_stdout_redirect_at_exit() { remove_stdout_redirect(); }

 private:
  static PyLinkage* s_py_linkage;
  static std::streambuf* s_std_stream_buf;
  static std::streambuf* s_py_stream_buf;

  PyLinkage() = default;
  static const PyLinkage& get() {
    if (s_py_linkage == nullptr) throw_not_initialized();
    return *s_py_linkage;
  }
  [[noreturn]] static void throw_not_initialized();
  void build(const py::dict& config);
  std::string read_key(CORE_VORN key, bool module_name) const;
  py::object import_attr(CORE_VORN module_key, CORE_VORN attr_key) const;
  static void remove_stdout_redirect();

  py::object m_type, m_bool, m_int, m_float, m_complex, m_str, m_list, m_tuple, m_dict;
  py::object m_dict_get;
  py::object m_bytes, m_classmethod;
  py::object m_datetime, m_date;
  py::object m_fromisoformat, m_fromordinal, m_toordinal;
  std::string m_package_name;
  py::dict m_config;
  py::object m_xnone, m_nucleus_class, m_traitable_id_class, m_trait_method_error_class;
  py::object m_find_class, m_find_class_id;
  py::object m_uuid7;
  py::tuple m_choices_args, m_style_sheet_args;
  mutable py::object m_rc_true;
};

// Stack-trace text of the calling thread, or the disabled marker when XX_DISABLE_STACKTRACE is set.
std::string stack_trace_text();

// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit): the
// kernel never wraps or converts it, so that `except Exception` cannot swallow it.
bool is_interrupt(const py::error_already_set& error);

}  // namespace vorn
