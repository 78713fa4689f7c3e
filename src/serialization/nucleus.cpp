// BNucleus: the public functions of the nucleus record format and the pieces its two directions
// share (names, per-thread context, nesting guard, class hooks).
//
// Records may come from storage corrupted or hostile: every path checks what it reads and raises
// a Python exception; nesting is bounded by the interpreter's recursion limit.
#include "serialization/nucleus_detail.hpp"

#include <vorn/linkage.hpp>

#include <pthread.h>

#include <algorithm>

namespace vorn {

namespace nucleus {

namespace {

// A new reference that names() keeps for the life of the process; a failed intern throws with the
// Python error set.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

// Lowest stack address this thread may reach, with room left for the Python code that a deep
// level still calls; 0 when the stack bounds are unknown.
std::uintptr_t compute_stack_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &base, &size);
  // The attributes are destroyed before rc is checked, so they are freed on either outcome.
  pthread_attr_destroy(&attr);
  // Any failure gives 0; no frame address lies below 0, so the stack check in RecursionGuard is
  // then off.
  if (rc != 0 || base == nullptr) return 0;
  // The margin is a quarter of the stack, capped at 256 KiB: an 8 MiB stack gets 256 KiB, a 512
  // KiB thread stack gets 128 KiB.
  const std::size_t margin = std::min<std::size_t>(256 * 1024, size / 4);
  return reinterpret_cast<std::uintptr_t>(base) + margin;
}

}  // namespace

// Appended to Python's recursion message and to the stack-floor error, giving e.g. "maximum
// recursion depth exceeded while serializing a nucleus record".
const char* const kSerializing = " while serializing a nucleus record";
const char* const kDeserializing = " while deserializing a nucleus record";

// Built on the first call; the names are listed in the field order of Names, which is filled by
// position. If an intern throws, the next call tries again.
const Names& names() {
  static const Names n{intern("_type"), intern("_cls"),      intern("_rev"),       intern("_obj"), intern("_coll"),
                       intern("_id"),   intern("_nx"),       intern("_dt"),        intern("_pkl"), intern("_keys"),
                       intern("_vals"), intern("serialize"), intern("deserialize")};
  return n;
}

Context& context() {
  // One context per thread, its stack floor measured on that thread's first use.
  thread_local Context c{{}, {}, compute_stack_floor()};
  return c;
}

// A linear scan: identity first, then, for a real hash, equal hash and equal text. class_ids
// passes -1 and so matches classes by identity only.
PyObject* ClassMemo::find(PyObject* key, Py_hash_t hash) const noexcept {
  for (const Entry& e : m_entries) {
    if (e.key == key) return e.value;
    if (hash != -1 && e.hash == hash && PyUnicode_Compare(e.key, key) == 0) return e.value;
  }
  return nullptr;
}

void ClassMemo::add(PyObject* key, Py_hash_t hash, PyObject* value) {
  constexpr std::size_t kLimit = 64;
  // Nothing is kept outside an open scope (depth 0), so an idle thread holds no references; past
  // 64 entries further answers go uncached and are asked for again each time.
  if (m_depth == 0 || m_entries.size() >= kLimit) return;
  m_entries.push_back({Py_NewRef(key), Py_NewRef(value), hash});
}

void ClassMemo::release() noexcept {
  // The vector is emptied before any Py_DECREF, since a release can run Python code that re-enters
  // the memo.
  std::vector<Entry> entries;
  entries.swap(m_entries);
  for (Entry& e : entries) {
    Py_DECREF(e.key);
    Py_DECREF(e.value);
  }
}

RecursionGuard::RecursionGuard(const char* where) {
  // Only the interpreter's depth counter is checked; its RecursionError message ends with `where`.
  if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::RecursionGuard(const Context& c, const char* where) {
  // The stack check comes before Py_EnterRecursiveCall: a constructor that throws gets no
  // destructor call, so the counter must not have been raised yet.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < c.stack_floor) {
    throw KernelError(ErrorKind::Recursion, std::string("maximum recursion depth exceeded") + where);
  }
  if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

void raise_changed_size(const char* what, const char* during) {
  // For example "list changed size during deserialization".
  throw runtime_error(std::string(what) + " changed size during " + during);
}

py::object class_id_of(Context& c, PyObject* cls) {
  // On a hit a new reference to the memo's entry is returned; on a miss the answer is kept, unless
  // no scope is open.
  if (PyObject* id = c.class_ids.find(cls, -1)) return borrow(id);
  py::object id = PyLinkage::find_class_id(cls);
  c.class_ids.add(cls, -1, id.ptr());
  return id;
}

py::object class_of(Context& c, PyObject* class_id) {
  py::object text = text_of(class_id);
  // Hashing the text lets two distinct str objects with the same text, such as the same id read
  // from two records, share one memo entry.
  Py_hash_t hash = PyObject_Hash(text.ptr());
  if (hash == -1) throw py::error_already_set();
  if (PyObject* cls = c.classes.find(text.ptr(), hash)) return borrow(cls);
  py::object cls = PyLinkage::find_class(text);
  c.classes.add(text.ptr(), hash, cls.ptr());
  return cls;
}

const PyDateTime_CAPI* datetime_api() {
  // If the capsule import fails, the static stays unset and the next call tries again.
  static const PyDateTime_CAPI* const api = [] {
    auto* p = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (p == nullptr) throw py::error_already_set();
    return p;
  }();
  return api;
}

bool is_nucleus(PyObject* cls) { return PyLinkage::issubclass(cls, PyLinkage::nucleus_class()); }

py::object text_of(PyObject* value) {
  if (PyUnicode_Check(value)) return borrow(value);
  return steal(PyObject_Str(value));
}

}  // namespace nucleus

using namespace nucleus;

// ---- tags ------------------------------------------------------------------------------------------

py::object BNucleus::TYPE_TAG() { return borrow(names().type); }
// Each tag returns a new reference to the same interned str held by names().
py::object BNucleus::CLASS_TAG() { return borrow(names().cls); }
py::object BNucleus::REVISION_TAG() { return borrow(names().rev); }
py::object BNucleus::OBJECT_TAG() { return borrow(names().obj); }
py::object BNucleus::COLLECTION_TAG() { return borrow(names().coll); }
py::object BNucleus::ID_TAG() { return borrow(names().id); }
py::object BNucleus::NX_RECORD_TAG() { return borrow(names().nx); }
py::object BNucleus::TYPE_RECORD_TAG() { return borrow(names().dt); }
py::object BNucleus::PICKLE_RECORD_TAG() { return borrow(names().pkl); }
py::object BNucleus::DICT_KEYS_TAG() { return borrow(names().keys); }
py::object BNucleus::DICT_VALUES_TAG() { return borrow(names().vals); }

// ---- serialization ----------------------------------------------------------------------------------
// Each public function opens the class-id memo of the calling thread (a nested call joins the
// outermost one) and hands over to the internal functions of nucleus_write.cpp.

namespace {

// MemoScope raises the memo's depth. A nested call only deepens it, so entries live until the
// outermost call returns, and the scope's destructor drops them on an exception as well.
template <class F>
py::object writing(F&& f) {
  Context& c = context();
  MemoScope scope(c, c.class_ids);
  return f(c);
}

template <class F>
py::object reading(F&& f) {
  Context& c = context();
  MemoScope scope(c, c.classes);
  return f(c);
}

}  // namespace

py::object BNucleus::serialize_any(const py::handle& value, bool embed) {
  return writing([&](Context& c) { return write_any(c, value.ptr(), embed); });
}

py::object BNucleus::serialize_any_typeless(const py::handle& value, bool embed) {
  return writing([&](Context& c) { return write_typeless(c, value.ptr(), embed); });
}

// The value itself with one more reference; embed is ignored here and in the other simple rows.
py::object BNucleus::serialize_as_is(const py::handle& value, bool) { return borrow(value.ptr()); }

py::object BNucleus::serialize_type(const py::handle& cls, bool) {
  // Even when called on its own as a table row, it opens the memo so that class_id_of can cache.
  return writing([&](Context& c) { return class_id_of(c, cls.ptr()); });
}

// Written as str(value) and read back by read_complex, which calls complex() on that text.
py::object BNucleus::serialize_complex(const py::handle& value, bool) { return text_of(value.ptr()); }

py::object BNucleus::serialize_date(const py::handle& value, bool) { return date_text(value.ptr()); }

py::object BNucleus::serialize_list(const py::handle& value, bool embed) {
  return writing([&](Context& c) { return write_list(c, value.ptr(), embed); });
}

py::object BNucleus::serialize_dict(const py::handle& value, bool embed) {
  return writing([&](Context& c) { return write_dict(c, value.ptr(), embed); });
}

// ---- deserialization ----------------------------------------------------------------------------------

py::object BNucleus::deserialize_any(const py::handle& value) {
  return reading([&](Context& c) { return read_any(c, value.ptr()); });
}

py::object BNucleus::deserialize_record(const py::handle& record) {
  return reading([&](Context& c) {
    // read_record gives an empty object when there is no "_type"; a record whose value is None
    // also comes back as None.
    py::object r = read_record(c, record.ptr());
    return r ? r : py::none();
  });
}

py::object BNucleus::deserialize_as_is(const py::handle& value) { return borrow(value.ptr()); }

py::object BNucleus::deserialize_type(const py::handle& value) {
  return reading([&](Context& c) { return class_of(c, value.ptr()); });
}

py::object BNucleus::deserialize_complex(const py::handle& value) { return read_complex(value.ptr()); }

py::object BNucleus::deserialize_date(const py::handle& value) { return read_date(value.ptr()); }

py::object BNucleus::deserialize_list(const py::handle& value) {
  return reading([&](Context& c) { return read_list(c, value.ptr()); });
}

py::object BNucleus::deserialize_tuple(const py::handle& value) {
  return reading([&](Context& c) { return read_tuple(c, value.ptr()); });
}

py::object BNucleus::deserialize_dict(const py::handle& value) {
  return reading([&](Context& c) { return read_dict(c, value.ptr()); });
}

// read_nx and read_pickle use no class hooks, so these open no memo; the dt record can reach
// class_of through read_with and does.
py::object BNucleus::deserialize_nx_record(const py::handle& cls, const py::handle& payload) {
  return read_nx(cls.ptr(), payload.ptr());
}

py::object BNucleus::deserialize_dt_record(const py::handle& cls, const py::handle& payload) {
  return reading([&](Context& c) { return read_dt(c, cls.ptr(), payload.ptr()); });
}

py::object BNucleus::deserialize_pickle_record(const py::handle& cls, const py::handle& payload) {
  return read_pickle(cls.ptr(), payload.ptr());
}

}  // namespace vorn
