// Trait descriptor: one named attribute of a traitable class with its flags, data type,
// default, Python trait functions and the trait processor that computes and caches its values.
#pragma once

#include <vorn/common.hpp>
#include <vorn/flags.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vorn {

class BasicNode;
struct NodeDeleter;
class BTraitable;
enum class NodeKind : int;  // <vorn/nodes.hpp>
class BTraitableClass;
class BTraitProcessor;

class BTrait {
 public:
  BTrait();  // data type and default are XNone: needs the linkage
  BTrait(const BTrait& other);
  BTrait& operator=(const BTrait& other);
  ~BTrait();

  // ---- identity and flags ----
  const py::object& name() const noexcept { return m_name; }
  const std::string& cpp_name() const noexcept { return m_cpp_name; }
  void set_name(py::object name);
  void set_name_only(py::object name) { m_name = std::move(name); }
  const py::object& data_type() const noexcept { return m_data_type; }
  void set_data_type(py::object t) { m_data_type = std::move(t); }
  const py::object& default_value() const noexcept { return m_default; }
  void set_default_value(py::object d) { m_default = std::move(d); }
  std::uint64_t flags() const noexcept { return m_flags; }
  void replace_flags(std::uint64_t f) noexcept { m_flags = f; }
  bool flags_on(std::uint64_t mask) const noexcept { return (m_flags & mask) != 0; }
  bool flags_on_uint(std::uint64_t mask) const noexcept { return flags_on(mask); }
  bool flags_on(const BFlags& f) const noexcept { return flags_on(f.value()); }
  bool flags_on_bflags(const BFlags& f) const noexcept { return flags_on(f.value()); }
  void set_flags(std::uint64_t mask) noexcept { m_flags |= mask; }
  void reset_flags(std::uint64_t mask) noexcept { m_flags &= ~mask; }
  void modify_flags(std::uint64_t on, std::uint64_t off) noexcept { m_flags = BFlags::modify(m_flags, on, off); }
  bool has_custom_getter() const noexcept { return flags_on(TraitFlags::CUSTOM_F_GET); }
  bool getter_has_args() const noexcept { return m_getter_has_args; }
  void set_getter_has_args() noexcept { m_getter_has_args = true; }

  // ---- processor and nodes ----
  void create_proc();
  void set_proc(std::unique_ptr<BTraitProcessor> proc);
  BTraitProcessor* proc() const noexcept { return m_proc.get(); }
  // The processor; RuntimeError naming the trait when create_proc() was never called.
  BTraitProcessor& checked_proc() const;
  std::unique_ptr<BasicNode, NodeDeleter> create_node(NodeKind kind) const;

  static bool use_instrumented_getters() noexcept { return s_use_instrumented_getters; }
  static void set_use_instrumented_getters(bool on) noexcept { s_use_instrumented_getters = on; }
  static bool s_use_instrumented_getters;

  // ---- trait functions: installation ----
  void set_f_get(py::object f, bool custom);
  void set_cxx_f_get(py::object f, bool custom) { set_f_get(std::move(f), custom); }
  void set_f_get_instrumented(py::object f) { m_f_get_instrumented = std::move(f); }
  void set_f_set(py::object f, bool /*custom*/) { m_f_set = std::move(f); }
  void set_f_verify(py::object f, bool custom) {
    install(m_f_verify, std::move(f), custom, TraitFlags::CUSTOM_F_VERIFY);
  }
  void set_f_from_str(py::object f, bool custom) {
    install(m_f_from_str, std::move(f), custom, TraitFlags::CUSTOM_F_FROM_STR);
  }
  void set_f_from_any_xstr(py::object f, bool custom) {
    install(m_f_from_any_xstr, std::move(f), custom, TraitFlags::CUSTOM_F_FROM_ANY_XSTR);
  }
  void set_f_is_acceptable_type(py::object f, bool /*custom*/) { m_f_is_acceptable_type = std::move(f); }
  void set_f_to_str(py::object f, bool custom) {
    install(m_f_to_str, std::move(f), custom, TraitFlags::CUSTOM_F_TO_STR);
  }
  void set_f_serialize(py::object f, bool custom) {
    install(m_f_serialize, std::move(f), custom, TraitFlags::CUSTOM_F_SERIALIZE);
  }
  void set_f_deserialize(py::object f, bool /*custom*/) { m_f_deserialize = std::move(f); }
  void set_f_to_id(py::object f, bool custom) { install(m_f_to_id, std::move(f), custom, TraitFlags::CUSTOM_F_TO_ID); }
  void set_f_choices(py::object f, bool custom) {
    install(m_f_choices, std::move(f), custom, TraitFlags::CUSTOM_F_CHOICES);
  }
  void set_f_style_sheet(py::object f, bool /*custom*/) { m_f_style_sheet = std::move(f); }

  // ---- trait functions: the installed objects ----
  const py::object& f_get() const noexcept { return m_f_get; }
  const py::object& f_get_instrumented() const noexcept { return m_f_get_instrumented; }
  const py::object& f_set() const noexcept { return m_f_set; }
  const py::object& f_verify() const noexcept { return m_f_verify; }
  const py::object& f_from_str() const noexcept { return m_f_from_str; }
  const py::object& f_from_any_xstr() const noexcept { return m_f_from_any_xstr; }
  const py::object& f_to_str() const noexcept { return m_f_to_str; }
  const py::object& f_serialize() const noexcept { return m_f_serialize; }
  const py::object& f_deserialize() const noexcept { return m_f_deserialize; }
  const py::object& f_to_id() const noexcept { return m_f_to_id; }

  // ---- custom queries: the function when its custom bit is set, else None ----
  py::object custom_f_get() const { return custom(m_f_get, TraitFlags::CUSTOM_F_GET); }
  py::object custom_f_verify() const { return custom(m_f_verify, TraitFlags::CUSTOM_F_VERIFY); }
  py::object custom_f_from_str() const { return custom(m_f_from_str, TraitFlags::CUSTOM_F_FROM_STR); }
  py::object custom_f_from_any_xstr() const { return custom(m_f_from_any_xstr, TraitFlags::CUSTOM_F_FROM_ANY_XSTR); }
  py::object custom_f_to_str() const { return custom(m_f_to_str, TraitFlags::CUSTOM_F_TO_STR); }
  py::object custom_f_serialize() const { return custom(m_f_serialize, TraitFlags::CUSTOM_F_SERIALIZE); }
  py::object custom_f_to_id() const { return custom(m_f_to_id, TraitFlags::CUSTOM_F_TO_ID); }
  py::object custom_f_choices() const { return custom(m_f_choices, TraitFlags::CUSTOM_F_CHOICES); }
  const py::object& custom_f_set() const noexcept { return m_f_set; }
  const py::object& custom_f_style_sheet() const noexcept { return m_f_style_sheet; }

  // ---- trait functions: calling (errors become the configured trait-method error) ----
  // The getter and the setter take an optional view of the value's argument tuple (null: none).
  py::object wrapper_f_get(const BTraitable& obj, const py::tuple* args) const;
  py::object wrapper_f_get(const BTraitable& obj) const { return wrapper_f_get(obj, nullptr); }
  py::object wrapper_f_get(const BTraitable& obj, const py::tuple& args) const { return wrapper_f_get(obj, &args); }
  py::object wrapper_f_set(const BTraitable& obj, const py::object& value, const py::tuple* args) const {
    return call_obj_trait_value(m_f_set, obj, value, args);
  }
  py::object wrapper_f_set(const BTraitable& obj, const py::object& value) const {
    return wrapper_f_set(obj, value, nullptr);
  }
  py::object wrapper_f_set(const BTraitable& obj, const py::object& value, const py::tuple& args) const {
    return wrapper_f_set(obj, value, &args);
  }
  py::object wrapper_f_verify(const BTraitable& obj) const;
  py::object wrapper_f_verify(const BTraitable& obj, const py::object& value) const;
  py::object wrapper_f_from_str(const BTraitable& obj, const py::object& value) const;
  py::object wrapper_f_from_any_xstr(const BTraitable& obj, const py::object& value) const;
  bool wrapper_f_is_acceptable_type(const BTraitable& obj, const py::object& type) const;
  py::object wrapper_f_to_str(const BTraitable& obj, const py::object& value) const;
  py::object wrapper_f_serialize(const BTraitableClass& cls, const py::object& value) const;
  py::object wrapper_f_deserialize(const BTraitableClass& cls, const py::object& value) const;
  py::object wrapper_f_to_id(const BTraitable& obj, const py::object& value) const;
  py::object wrapper_f_choices(const BTraitable& obj) const;
  py::object wrapper_f_style_sheet(const BTraitable& obj) const;

  // The Python object of this descriptor (the existing wrapper when Python owns it).
  py::object py_self() const;

 protected:
  py::error_already_set trait_error(py::error_already_set& error, const BTraitable* obj, const BTraitableClass* cls,
                                    const py::object& function, const py::object* value, const py::tuple* args) const;
  py::error_already_set trait_error(py::error_already_set& error, const BTraitable& obj, const py::object& function,
                                    const py::object* value, const py::tuple* args) const {
    return trait_error(error, &obj, nullptr, function, value, args);
  }
  py::error_already_set trait_error(py::error_already_set& error, const BTraitableClass& cls,
                                    const py::object& function, const py::object* value, const py::tuple* args) const {
    return trait_error(error, nullptr, &cls, function, value, args);
  }

 private:
  void install(py::object& slot, py::object f, bool custom, std::uint64_t bit) {
    slot = std::move(f);
    if (custom) m_flags |= bit;
  }
  py::object custom(const py::object& slot, std::uint64_t bit) const { return flags_on(bit) ? slot : py::none(); }
  // Calls `f(obj, trait, value, *args)`; a Python error becomes the trait-method error naming `f`.
  py::object call_obj_trait_value(const py::object& f, const BTraitable& obj, const py::object& value,
                                  const py::tuple* args = nullptr) const;
  py::object convert_result(const BTraitable& obj, const py::object& input, py::object result) const;

  bool m_getter_has_args = false;
  std::unique_ptr<BTraitProcessor> m_proc;
  std::uint64_t m_flags = 0;
  py::object m_name;
  std::string m_cpp_name;
  py::object m_data_type;
  py::object m_default;
  py::object m_f_get;
  py::object m_f_get_instrumented;
  py::object m_f_set;
  py::object m_f_verify;
  py::object m_f_from_str;
  py::object m_f_from_any_xstr;
  py::object m_f_to_str;
  py::object m_f_serialize;
  py::object m_f_deserialize;
  py::object m_f_to_id;
  py::object m_f_choices;
  py::object m_f_is_acceptable_type;
  py::object m_f_style_sheet;
  mutable PyObject* m_py_self = nullptr;  // borrowed: the wrapper that owns this descriptor
};

// The truth of a Python result as a native bool: True, False and None directly, any other object
// through the bool of its type's number protocol; empty when its type defines none.
std::optional<bool> number_truth(const py::handle& o);

// Calls a Python callable with positional arguments through the vectorcall protocol.
py::object vectorcall(PyObject* callable, std::initializer_list<PyObject*> args);
py::object vectorcall_with_tuple(PyObject* callable, std::initializer_list<PyObject*> head, const py::tuple& tail);

// The Python object of a native object: found once through the binding registry and then
// remembered (borrowed) when that Python object owns the native one, so it lives exactly as long.
template <class T>
py::object owning_wrapper(const T* native, PyObject*& cache) {
  if (cache != nullptr) return py::reinterpret_borrow<py::object>(cache);
  py::object found = py::cast(native, py::return_value_policy::reference);
  if (reinterpret_cast<py::detail::instance*>(found.ptr())->owned) cache = found.ptr();
  return found;
}

}  // namespace vorn
