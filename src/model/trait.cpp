// BTrait: construction, copying, processor choice and node creation.
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include "engine/detail/trait_processor.hpp"

#include <fmt/format.h>

namespace vorn {

// A switch for every trait: when it is true, wrapper_f_get calls m_f_get_instrumented wherever one
// is installed.
bool BTrait::s_use_instrumented_getters = false;

// m_f_choices, m_f_is_acceptable_type and m_f_style_sheet stay null handles, not None. Their
// wrappers test them with operator! and then report a missing slot or return XNone.
BTrait::BTrait()
    : m_data_type(PyLinkage::XNone()),
      m_default(PyLinkage::XNone()),
      m_f_get(py::none()),
      m_f_get_instrumented(py::none()),
      m_f_set(py::none()),
      m_f_verify(py::none()),
      m_f_from_str(py::none()),
      m_f_from_any_xstr(py::none()),
      m_f_to_str(py::none()),
      m_f_serialize(py::none()),
      m_f_deserialize(py::none()),
      m_f_to_id(py::none()) {}

// The Python members are shared with other, with their reference counts raised, but the processor
// is cloned so that each trait owns its own. m_py_self is not taken from other.
BTrait::BTrait(const BTrait& other)
    : m_getter_has_args(other.m_getter_has_args),
      m_proc(other.m_proc ? other.m_proc->clone() : nullptr),
      m_flags(other.m_flags),
      m_name(other.m_name),
      m_cpp_name(other.m_cpp_name),
      m_data_type(other.m_data_type),
      m_default(other.m_default),
      m_f_get(other.m_f_get),
      m_f_get_instrumented(other.m_f_get_instrumented),
      m_f_set(other.m_f_set),
      m_f_verify(other.m_f_verify),
      m_f_from_str(other.m_f_from_str),
      m_f_from_any_xstr(other.m_f_from_any_xstr),
      m_f_to_str(other.m_f_to_str),
      m_f_serialize(other.m_f_serialize),
      m_f_deserialize(other.m_f_deserialize),
      m_f_to_id(other.m_f_to_id),
      m_f_choices(other.m_f_choices),
      m_f_is_acceptable_type(other.m_f_is_acceptable_type),
      m_f_style_sheet(other.m_f_style_sheet) {}

BTrait& BTrait::operator=(const BTrait& other) {
  if (this == &other) return *this;
  m_getter_has_args = other.m_getter_has_args;
  // The clone is made before reset destroys the old processor. The self-assignment check above
  // keeps other's processor from being destroyed before it is cloned.
  m_proc.reset(other.m_proc ? other.m_proc->clone() : nullptr);  // the previous one is released
  m_flags = other.m_flags;
  m_name = other.m_name;
  m_cpp_name = other.m_cpp_name;
  m_data_type = other.m_data_type;
  m_default = other.m_default;
  m_f_get = other.m_f_get;
  m_f_get_instrumented = other.m_f_get_instrumented;
  m_f_set = other.m_f_set;
  m_f_verify = other.m_f_verify;
  m_f_from_str = other.m_f_from_str;
  m_f_from_any_xstr = other.m_f_from_any_xstr;
  m_f_to_str = other.m_f_to_str;
  m_f_serialize = other.m_f_serialize;
  m_f_deserialize = other.m_f_deserialize;
  m_f_to_id = other.m_f_to_id;
  m_f_choices = other.m_f_choices;
  m_f_is_acceptable_type = other.m_f_is_acceptable_type;
  m_f_style_sheet = other.m_f_style_sheet;
  return *this;
}

BTrait::~BTrait() {
  // While the interpreter runs, the members drop their references normally.
  if (Py_IsInitialized()) return;
  // The interpreter is gone: never touch Python objects again.
  for (py::object* o : {&m_name, &m_data_type, &m_default, &m_f_get, &m_f_get_instrumented, &m_f_set, &m_f_verify,
                        &m_f_from_str, &m_f_from_any_xstr, &m_f_to_str, &m_f_serialize, &m_f_deserialize, &m_f_to_id,
                        &m_f_choices, &m_f_is_acceptable_type, &m_f_style_sheet}) {
    // release() gives up the handle without decrementing the reference count.
    o->release();
  }
}

void BTrait::set_name(py::object name) {
  // m_name keeps the original object, and m_cpp_name holds its bytes: UTF-8 for a str and the raw
  // bytes for bytes or bytearray. A str with lone surrogates cannot be encoded and raises.
  m_name = name;
  PyObject* o = name.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) throw py::error_already_set();
    m_cpp_name.assign(text, static_cast<std::size_t>(size));
  } else if (PyBytes_Check(o)) {
    m_cpp_name.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  } else if (PyByteArray_Check(o)) {
    m_cpp_name.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  } else {
    throw runtime_error(fmt::format("trait name must be a str or bytes-like object, not {}", Py_TYPE(o)->tp_name));
  }
}

void BTrait::create_proc() {
  // The kind is fixed at call time, so a later change to EVAL_ONCE does not replace the processor.
  // This is why checked_proc asks for the call once the flags are final.
  if (flags_on(TraitFlags::EVAL_ONCE)) {
    m_proc = std::make_unique<EvalOnceProc>();
  } else {
    m_proc = std::make_unique<BTraitProcessor>();
  }
}

// The processor held before is destroyed.
void BTrait::set_proc(std::unique_ptr<BTraitProcessor> proc) { m_proc = std::move(proc); }

BTraitProcessor& BTrait::checked_proc() const {
  // Until create_proc or set_proc has run, every use through this accessor raises.
  if (m_proc) return *m_proc;
  throw runtime_error(
      fmt::format("trait '{}' has no processor: call create_proc() once its flags are final", m_cpp_name));
}

std::unique_ptr<BasicNode, NodeDeleter> BTrait::create_node(NodeKind kind) const {
  std::unique_ptr<BasicNode, NodeDeleter> node(BasicNode::create(kind));
  // The flag is copied onto each new node, so the node knows at creation that it is not a
  // dependency.
  if (flags_on(TraitFlags::NOT_A_DEPENDENCY)) node->set_not_a_dependency(true);
  return node;
}

void BTrait::set_f_get(py::object f, bool custom) { install(m_f_get, std::move(f), custom, TraitFlags::CUSTOM_F_GET); }

py::object BTrait::py_self() const { return owning_wrapper(this, m_py_self); }

}  // namespace vorn
