// Internals shared by the nucleus sources: interned names, the per-thread context of one
// (de)serialization, the nesting guard, lists under construction and the cached dispatch.
#pragma once

#include <vorn/error.hpp>
#include "serialization/detail/nucleus.hpp"

#include <datetime.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::nucleus {

using Serializer = BNucleus::Serializer;
using Deserializer = BNucleus::Deserializer;
using RecordFunction = BNucleus::RecordFunction;

// ---- small helpers ------------------------------------------------------------------------------

inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

inline py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

inline PyObject* type_of(PyObject* value) { return reinterpret_cast<PyObject*>(Py_TYPE(value)); }

// Throws a kernel error of `kind` with `text` filled by str.format (str() of each argument). The
// text keeps lone surrogates of the arguments: the module decodes it the same way.
template <class... Args>
[[noreturn]] void raise_formatted(ErrorKind kind, const char* text, Args&&... args) {
  py::str message = py::str(text).format(std::forward<Args>(args)...);
  py::object utf8 = steal(PyUnicode_AsEncodedString(message.ptr(), "utf-8", "surrogatepass"));
  throw KernelError(kind,
                    std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr()))));
}

// Tags and attribute names, interned once and never released (statics of a shared library are
// destroyed after the interpreter has gone).
struct Names {
  PyObject* type;
  PyObject* cls;
  PyObject* rev;
  PyObject* obj;
  PyObject* coll;
  PyObject* id;
  PyObject* nx;
  PyObject* dt;
  PyObject* pkl;
  PyObject* keys;
  PyObject* vals;
  PyObject* serialize;
  PyObject* deserialize;
};
const Names& names();

// The datetime module's C interface, imported on first use and kept for the process.
const PyDateTime_CAPI* datetime_api();

// ---- per-thread context ---------------------------------------------------------------------------

// Answers of the Python class hooks, kept for the duration of the outermost (de)serialization on
// one thread: a record of many values of a few classes asks for each class (id) once. Entries
// hold strong references and are released when the outermost call returns; outside a call the
// memo is empty, so nothing touches Python when the thread ends.
class ClassMemo {
 public:
  ClassMemo() = default;
  ClassMemo(const ClassMemo&) = delete;
  ClassMemo& operator=(const ClassMemo&) = delete;

  void enter() noexcept { ++m_depth; }
  void leave() noexcept {
    if (--m_depth == 0 && !m_entries.empty()) release();
  }
  // Keys are compared by identity; str keys (hash != -1) also by text.
  PyObject* find(PyObject* key, Py_hash_t hash) const noexcept;
  void add(PyObject* key, Py_hash_t hash, PyObject* value);

 private:
  struct Entry {
    PyObject* key;
    PyObject* value;
    Py_hash_t hash;
  };
  void release() noexcept;
  std::vector<Entry> m_entries;
  int m_depth = 0;
};

struct Context {
  ClassMemo class_ids;             // class -> class id (serialization)
  ClassMemo classes;               // class id -> class (deserialization)
  std::uintptr_t stack_floor = 0;  // lowest stack address nesting may reach; 0: unknown
};
Context& context();

// Opens the memo of the outermost call for the life of the scope.
class MemoScope {
 public:
  MemoScope(Context& c, ClassMemo& memo) noexcept : m_context(c), m_memo(memo) { m_memo.enter(); }
  ~MemoScope() { m_memo.leave(); }
  MemoScope(const MemoScope&) = delete;
  MemoScope& operator=(const MemoScope&) = delete;
  Context& context() const noexcept { return m_context; }

 private:
  Context& m_context;
  ClassMemo& m_memo;
};

extern const char* const kSerializing;
extern const char* const kDeserializing;

// One level of nesting. Beyond the interpreter's recursion limit, or when the native stack of a
// small thread runs short first, it raises RecursionError instead of overflowing the stack. The
// one guard of native recursion through records and embedded objects; without a context it checks
// the interpreter's limit only.
class RecursionGuard {
 public:
  RecursionGuard(const Context& c, const char* where);
  explicit RecursionGuard(const char* where);
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---- class hooks ------------------------------------------------------------------------------------

py::object class_id_of(Context& c, PyObject* cls);
py::object class_of(Context& c, PyObject* class_id);  // a non-str id is looked up by its str()
bool is_nucleus(PyObject* cls);

// ---- lists under construction ---------------------------------------------------------------------

// A new list (or tuple) whose slots are filled and then replaced one by one. It is hidden from the
// garbage collector (and so from gc.get_objects()) until complete, so Python code that runs
// meanwhile can neither see nor resize it.
class ListBuilder {
 public:
  explicit ListBuilder(Py_ssize_t size, bool tuple = false)
      : m_seq(steal(tuple ? PyTuple_New(size) : PyList_New(size))) {
    if (PyObject_GC_IsTracked(m_seq.ptr())) PyObject_GC_UnTrack(m_seq.ptr());
  }
  PyObject* ptr() const noexcept { return m_seq.ptr(); }
  PyObject* at(Py_ssize_t i) const noexcept { return PySequence_Fast_ITEMS(m_seq.ptr())[i]; }
  Py_ssize_t size() const noexcept { return Py_SIZE(m_seq.ptr()); }
  void set_new(Py_ssize_t i, PyObject* borrowed) noexcept {
    PySequence_Fast_ITEMS(m_seq.ptr())[i] = Py_NewRef(borrowed);
  }
  // Replaces slot i (the old item is released after the swap).
  void replace(Py_ssize_t i, py::object item) noexcept {
    PyObject** slot = PySequence_Fast_ITEMS(m_seq.ptr()) + i;
    PyObject* old = *slot;
    *slot = item.release().ptr();
    Py_XDECREF(old);
  }
  // The items without finishing: for a list used only here and then dropped.
  py::object release_private() && { return std::move(m_seq); }
  // The finished list; the empty tuple is a shared object that is never tracked.
  py::object done() {
    PyObject* const p = m_seq.ptr();
    const bool shared_empty = PyTuple_CheckExact(p) && size() == 0;
    if (!shared_empty && !PyObject_GC_IsTracked(p)) PyObject_GC_Track(p);
    return std::move(m_seq);
  }

 private:
  py::object m_seq;
};

// Raised when a list or dict changes size under a copy ("list changed size during reading").
[[noreturn]] void raise_changed_size(const char* what, const char* during);

// ---- cached dispatch ----------------------------------------------------------------------------

// What a table row does, known for the functions of this library, so that they run without a
// detour through the callable and the per-thread context. OTHER rows are called as they are.
enum class Kind : std::uint8_t { OTHER, AS_IS, TYPE, COMPLEX, DATE, LIST, TUPLE, DICT, NX, DT, PKL };

template <class Fn>
struct RowRef {
  const Fn* row = nullptr;
  Kind kind = Kind::OTHER;
  explicit operator bool() const noexcept { return row != nullptr; }
};

// The rows of BNucleus::find_serializer / find_deserializer / find_record_function, with rows
// of the tables remembered by key identity.
RowRef<Serializer> serializer_of(PyObject* type);
RowRef<Deserializer> deserializer_of(PyObject* type);
RowRef<RecordFunction> record_function_of(PyObject* kind);

// ---- the two directions ---------------------------------------------------------------------------

py::object write_any(Context& c, PyObject* value, bool embed);
py::object write_typeless(Context& c, PyObject* value, bool embed);
py::object write_with(Context& c, RowRef<Serializer> f, PyObject* value, bool embed);
py::object write_list(Context& c, PyObject* value, bool embed);  // guarded
py::object write_dict(Context& c, PyObject* value, bool embed);  // guarded
py::object date_text(PyObject* value);
py::object text_of(PyObject* value);  // the value if it is a str, else str(value)

py::object read_any(Context& c, PyObject* value);
py::object read_with(Context& c, RowRef<Deserializer> f, PyObject* value);
py::object read_list(Context& c, PyObject* value);  // guarded
py::object read_tuple(Context& c, PyObject* value);
py::object read_dict(Context& c, PyObject* value);  // guarded
py::object read_record(Context& c, PyObject* d);    // empty when `d` has no "_type"
py::object read_nx(PyObject* cls, PyObject* payload);
py::object read_dt(Context& c, PyObject* cls, PyObject* payload);
py::object read_pickle(PyObject* cls, PyObject* payload);
py::object read_date(PyObject* value);
py::object read_complex(PyObject* value);

}  // namespace vorn::nucleus
