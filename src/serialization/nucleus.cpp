// BNucleus: the nucleus record format of plain values, its dispatch and the per-type serializers.
//
// Records may come from storage corrupted or hostile: every path checks what it reads and raises
// a Python exception; nesting is bounded by the interpreter's recursion limit.
#include <vorn/linkage.hpp>
#include <vorn/nucleus.hpp>

#include <datetime.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace vorn {

namespace {

// ---- interned strings ---------------------------------------------------------------------

// Tags and attribute names, interned once. They are never released: statics of a shared
// library are destroyed after the interpreter has gone.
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

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

const Names& names() {
  static const Names n{intern("_type"), intern("_cls"),  intern("_rev"),      intern("_obj"),
                       intern("_coll"), intern("_id"),   intern("_nx"),       intern("_dt"),
                       intern("_pkl"),  intern("_keys"), intern("_vals"),     intern("serialize"),
                       intern("deserialize")};
  return n;
}

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

PyObject* type_of(PyObject* value) { return reinterpret_cast<PyObject*>(Py_TYPE(value)); }

// Raises `exc` with `text` filled by str.format (str() of each argument).
template <class... Args>
[[noreturn]] void raise_formatted(PyObject* exc, const char* text, Args&&... args) {
  py::object message = py::str(text).format(std::forward<Args>(args)...);
  PyErr_SetObject(exc, message.ptr());
  throw py::error_already_set();
}

// ---- guards -------------------------------------------------------------------------------

const char* const kSerializing = " while serializing a nucleus record";
const char* const kDeserializing = " while deserializing a nucleus record";

// One level of nesting: beyond the interpreter's recursion limit this raises RecursionError
// instead of running out of native stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Answers of the Python class hooks, kept for the duration of the outermost (de)serialization on
// this thread: a record of many values of a few classes asks for each class (id) once.
// Entries hold strong references and are released when the outermost call returns; outside a
// call the memo is empty, so nothing touches Python when the thread ends.
class ClassMemo {
 public:
  ClassMemo() = default;
  ClassMemo(const ClassMemo&) = delete;
  ClassMemo& operator=(const ClassMemo&) = delete;

  bool active() const noexcept { return m_depth > 0; }
  void enter() noexcept { ++m_depth; }
  void leave() noexcept {
    if (--m_depth == 0 && !m_entries.empty()) release();
  }

  // Identity first; for str keys also equal text.
  PyObject* find(PyObject* key, Py_hash_t hash) const noexcept {
    for (const Entry& e : m_entries) {
      if (e.key == key) return e.value;
      if (hash != -1 && e.hash == hash && PyUnicode_Compare(e.key, key) == 0) return e.value;
    }
    return nullptr;
  }
  void add(PyObject* key, Py_hash_t hash, PyObject* value) {
    if (!active() || m_entries.size() >= kLimit) return;
    m_entries.push_back({Py_NewRef(key), Py_NewRef(value), hash});
  }

 private:
  static constexpr std::size_t kLimit = 64;
  struct Entry {
    PyObject* key;
    PyObject* value;
    Py_hash_t hash;  // -1 for keys compared by identity only
  };
  void release() noexcept {
    std::vector<Entry> entries;
    entries.swap(m_entries);
    for (Entry& e : entries) {
      Py_DECREF(e.key);
      Py_DECREF(e.value);
    }
  }
  std::vector<Entry> m_entries;
  int m_depth = 0;
};

thread_local ClassMemo t_class_ids;  // class -> class id (serialization)
thread_local ClassMemo t_classes;    // class id -> class (deserialization)

class MemoScope {
 public:
  explicit MemoScope(ClassMemo& memo) noexcept : m_memo(memo) { m_memo.enter(); }
  ~MemoScope() { m_memo.leave(); }
  MemoScope(const MemoScope&) = delete;
  MemoScope& operator=(const MemoScope&) = delete;

 private:
  ClassMemo& m_memo;
};

// ---- class hooks ----------------------------------------------------------------------------

py::object class_id_of(PyObject* cls) {
  ClassMemo& memo = t_class_ids;
  if (PyObject* id = memo.find(cls, -1)) return borrow(id);
  py::object id = PyLinkage::find_class_id(cls);
  memo.add(cls, -1, id.ptr());
  return id;
}

// The class of a class id; a non-str id is looked up by its str().
py::object class_of(PyObject* id) {
  py::object text = PyUnicode_Check(id) ? borrow(id) : steal(PyObject_Str(id));
  Py_hash_t hash = PyObject_Hash(text.ptr());
  if (hash == -1) throw py::error_already_set();
  ClassMemo& memo = t_classes;
  if (PyObject* cls = memo.find(text.ptr(), hash)) return borrow(cls);
  py::object cls = PyLinkage::find_class(text);
  memo.add(text.ptr(), hash, cls.ptr());
  return cls;
}

bool is_nucleus(PyObject* cls) { return PyLinkage::issubclass(cls, PyLinkage::nucleus_class()); }

// ---- records ---------------------------------------------------------------------------------

void dict_set(PyObject* d, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(d, key, value) < 0) throw py::error_already_set();
}

py::object typed_record(PyObject* kind, PyObject* class_id, PyObject* payload) {
  const Names& n = names();
  py::object d = steal(PyDict_New());
  dict_set(d.ptr(), n.type, kind);
  dict_set(d.ptr(), n.cls, class_id);
  dict_set(d.ptr(), n.obj, payload);
  return d;
}

// d.get(key, XNone); an absent key, or one that holds XNone, gives an empty object.
py::object record_item(PyObject* d, PyObject* key) {
  py::object found;
  if (PyDict_Check(d)) {
    PyObject* item = nullptr;
    if (PyDict_GetItemRef(d, key, &item) < 0) throw py::error_already_set();
    if (item == nullptr) return found;
    found = py::reinterpret_steal<py::object>(item);
  } else {
    found = PyLinkage::dict_get(d, key);
  }
  if (found.ptr() == PyLinkage::xnone_ptr()) return py::object();
  return found;
}

py::object nucleus_serialize(PyObject* cls, PyObject* value, bool embed) {
  return steal(PyObject_CallMethodObjArgs(cls, names().serialize, value, embed ? Py_True : Py_False,
                                          nullptr));
}

// ---- lists under construction ------------------------------------------------------------------

// A new list whose slots are filled and then replaced one by one. It is hidden from the garbage
// collector (and so from gc.get_objects()) until complete, so Python code that runs meanwhile
// can neither see nor resize it.
class ListBuilder {
 public:
  explicit ListBuilder(Py_ssize_t size) : m_list(steal(PyList_New(size))) {
    PyObject_GC_UnTrack(m_list.ptr());
  }
  PyObject* ptr() const noexcept { return m_list.ptr(); }
  PyObject* at(Py_ssize_t i) const noexcept { return PyList_GET_ITEM(m_list.ptr(), i); }
  Py_ssize_t size() const noexcept { return PyList_GET_SIZE(m_list.ptr()); }
  // Replaces slot i with a new reference (the old item is released after the swap).
  void replace(Py_ssize_t i, py::object item) noexcept {
    PyObject* old = at(i);
    PyList_SET_ITEM(m_list.ptr(), i, item.release().ptr());
    Py_XDECREF(old);
  }
  py::object done() {
    if (!PyObject_GC_IsTracked(m_list.ptr())) PyObject_GC_Track(m_list.ptr());
    return std::move(m_list);
  }

 private:
  py::object m_list;
};

[[noreturn]] void raise_changed_size(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "%s changed size during serialization", what);
  throw py::error_already_set();
}

// Copies `n` items read by `next()` (borrowed) into slots first..first+n-1 and returns the exact
// type all of them share, or null. The type scan stops at the first mismatch. No Python code
// runs here: the source cannot change under the copy.
template <class Next>
PyTypeObject* copy_items(ListBuilder& out, Py_ssize_t first, Py_ssize_t n, Next&& next) {
  PyObject* const list = out.ptr();
  Py_ssize_t i = 0;
  PyTypeObject* common = nullptr;
  if (n > 0) {
    PyObject* item = next();
    common = Py_TYPE(item);
    PyList_SET_ITEM(list, first, Py_NewRef(item));
    for (i = 1; i < n; ++i) {
      item = next();
      PyList_SET_ITEM(list, first + i, Py_NewRef(item));
      if (Py_TYPE(item) != common) break;
    }
    if (i < n) common = nullptr;
    for (++i; i < n; ++i) PyList_SET_ITEM(list, first + i, Py_NewRef(next()));
  }
  return common;
}

// ---- serialization -------------------------------------------------------------------------------

py::object any_value(PyObject* value, bool embed);
py::object typeless_value(PyObject* value, bool embed);

// Slot 0 of `out` is the header (None until known), slots 1..n the elements copied from the
// sequence, `common` their shared exact type or null.
py::object list_record(ListBuilder& out, PyTypeObject* common, bool embed) {
  const Py_ssize_t size = out.size();
  PyList_SET_ITEM(out.ptr(), 0, Py_NewRef(Py_None));
  if (common == nullptr) {
    for (Py_ssize_t i = 1; i < size; ++i) out.replace(i, any_value(out.at(i), embed));
    return out.done();
  }
  PyObject* const type = reinterpret_cast<PyObject*>(common);
  if (BNucleus::find_deserializer(type) == nullptr && !is_nucleus(type)) {
    raise_formatted(PyExc_TypeError, "{} is not deserializable", py::handle(type));
  }
  out.replace(0, class_id_of(type));
  const BNucleus::Serializer* row = BNucleus::find_serializer(type);
  if (row != nullptr && BNucleus::is_as_is(*row)) return out.done();
  for (Py_ssize_t i = 1; i < size; ++i) {
    PyObject* item = out.at(i);
    // A callback may have changed an element's class meanwhile: such an element is dispatched
    // on its own type.
    const bool same = row != nullptr && Py_TYPE(item) == common;
    out.replace(i, same ? (*row)(item, embed) : typeless_value(item, embed));
  }
  return out.done();
}

py::object empty_list() { return steal(PyList_New(0)); }

// List record of an exact list or tuple.
py::object sequence_record(PyObject* seq, bool embed) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n == 0) return empty_list();
  ListBuilder out(n + 1);
  if (PySequence_Fast_GET_SIZE(seq) != n) raise_changed_size("list");
  PyObject** items = PySequence_Fast_ITEMS(seq);
  PyTypeObject* common = copy_items(out, 1, n, [&items] { return *items++; });
  return list_record(out, common, embed);
}

// List record of the keys (or values) of an exact dict.
py::object dict_part_record(PyObject* d, bool keys, bool embed) {
  const Py_ssize_t n = PyDict_GET_SIZE(d);
  if (n == 0) return empty_list();
  ListBuilder out(n + 1);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyTypeObject* common = copy_items(out, 1, n, [&]() -> PyObject* {
    if (!PyDict_Next(d, &pos, &key, &value)) return Py_None;  // cannot happen: no code runs
    ++seen;
    return keys ? key : value;
  });
  if (seen != n || PyDict_GET_SIZE(d) != n) raise_changed_size("dictionary");
  return list_record(out, common, embed);
}

py::object list_record_of(PyObject* value, bool embed) {
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return sequence_record(value, embed);
  const Py_ssize_t n = PyObject_Size(value);
  if (n < 0) throw py::error_already_set();
  if (n == 0) return empty_list();
  py::object items = steal(PySequence_List(value));
  return sequence_record(items.ptr(), embed);
}

py::object dict_record(PyObject* value, bool embed) {
  const Names& n = names();
  py::object keys;
  py::object vals;
  if (PyDict_CheckExact(value)) {
    keys = dict_part_record(value, true, embed);
    vals = dict_part_record(value, false, embed);
  } else {
    keys = list_record_of(PyLinkage::dict_keys(value).ptr(), embed);
    vals = list_record_of(PyLinkage::dict_values(value).ptr(), embed);
  }
  py::object d = steal(PyDict_New());
  dict_set(d.ptr(), n.keys, keys.ptr());
  dict_set(d.ptr(), n.vals, vals.ptr());
  return d;
}

py::object any_value(PyObject* value, bool embed) {
  PyObject* const type = type_of(value);
  if (const BNucleus::Serializer* f = BNucleus::find_serializer(type)) {
    py::object payload = (*f)(value, embed);
    if (type_of(payload.ptr()) == type) return payload;
    return typed_record(names().dt, class_id_of(type).ptr(), payload.ptr());
  }
  if (is_nucleus(type)) {
    py::object payload = nucleus_serialize(type, value, embed);
    return typed_record(names().nx, class_id_of(type).ptr(), payload.ptr());
  }
  py::object class_id = class_id_of(type);
  return typed_record(names().pkl, class_id.ptr(), PyLinkage::pickle(value).ptr());
}

py::object typeless_value(PyObject* value, bool embed) {
  PyObject* const type = type_of(value);
  if (const BNucleus::Serializer* f = BNucleus::find_serializer(type)) return (*f)(value, embed);
  if (is_nucleus(type)) return nucleus_serialize(type, value, embed);
  raise_formatted(PyExc_TypeError, "Don't know how to serialize '{}'", py::handle(value));
}

// ---- deserialization ------------------------------------------------------------------------------

py::object any_record_value(PyObject* value);

[[noreturn]] void raise_not_sequence(PyObject* value) {
  py::object name = steal(PyType_GetName(Py_TYPE(value)));
  raise_formatted(PyExc_TypeError, "Object of type '{}' is not an instance of 'sequence'", name);
}

// Copies value[1] ... value[n-1] into a new list.
void copy_elements(ListBuilder& out, PyObject* value, Py_ssize_t n) {
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    if (PySequence_Fast_GET_SIZE(value) != n) raise_changed_size("list");
    PyObject** items = PySequence_Fast_ITEMS(value) + 1;
    copy_items(out, 0, n - 1, [&items] { return *items++; });
    return;
  }
  for (Py_ssize_t i = 1; i < n; ++i) out.replace(i - 1, steal(PySequence_GetItem(value, i)));
}

// The function that reads the elements of a list record with header `header` (not None).
struct ElementReader {
  const BNucleus::Deserializer* row = nullptr;
  py::object method;  // cls.deserialize when the class has no table row
};

ElementReader element_reader(PyObject* header) {
  py::object cls = class_of(header);
  ElementReader reader;
  reader.row = BNucleus::find_deserializer(cls);
  if (reader.row != nullptr) return reader;
  PyObject* method = PyObject_GetAttr(cls.ptr(), names().deserialize);
  if (method == nullptr) {
    PyErr_Clear();
    raise_formatted(PyExc_TypeError, "{} is missing method {}()", cls, "deserialize");
  }
  reader.method = py::reinterpret_steal<py::object>(method);
  return reader;
}

py::object list_value(PyObject* value) {
  if (!PySequence_Check(value)) raise_not_sequence(value);
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) throw py::error_already_set();
  if (n == 0) return empty_list();
  py::object header = steal(PySequence_GetItem(value, 0));
  ElementReader reader;
  if (!header.is_none()) reader = element_reader(header.ptr());
  ListBuilder out(n - 1);
  copy_elements(out, value, n);
  const Py_ssize_t size = out.size();
  if (header.is_none()) {
    for (Py_ssize_t i = 0; i < size; ++i) out.replace(i, any_record_value(out.at(i)));
  } else if (reader.row != nullptr) {
    if (BNucleus::is_as_is(*reader.row)) return out.done();
    const BNucleus::Deserializer row = *reader.row;
    for (Py_ssize_t i = 0; i < size; ++i) out.replace(i, row(out.at(i)));
  } else {
    for (Py_ssize_t i = 0; i < size; ++i) {
      out.replace(i, steal(PyObject_CallOneArg(reader.method.ptr(), out.at(i))));
    }
  }
  return out.done();
}

// The value of a typed record, or an empty object when `d` has no "_type".
py::object record_value(PyObject* d) {
  const Names& n = names();
  py::object kind = record_item(d, n.type);
  if (!kind) return kind;
  py::object class_id = record_item(d, n.cls);
  if (!class_id) {
    raise_formatted(PyExc_TypeError, "Nucleus record is corrupted - '{}' is missing\n{}",
                    py::handle(n.cls), py::handle(d));
  }
  py::object cls = class_of(class_id.ptr());
  py::object payload = record_item(d, n.obj);
  if (!payload) {
    raise_formatted(PyExc_TypeError, "Nucleus record is corrupted - '{}' is missing\n{}",
                    py::handle(n.obj), py::handle(d));
  }
  const BNucleus::RecordFunction* f = BNucleus::find_record_function(kind);
  if (f == nullptr) {
    raise_formatted(PyExc_TypeError, "Unknown record type '{}'\n{}", kind, py::handle(d));
  }
  return (*f)(cls, payload);
}

py::object record_part(PyObject* d, PyObject* tag) {
  py::object part = record_item(d, tag);
  if (!part) {
    raise_formatted(PyExc_TypeError, "Dict record is corrupted; missing '{}:'\n{}", py::handle(tag),
                    py::handle(d));
  }
  return part;
}

py::object dict_value(PyObject* value) {
  py::object d = PyDict_Check(value)
                     ? borrow(value)
                     : steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value));
  if (py::object r = record_value(d.ptr())) return r;
  const Names& n = names();
  py::object k = record_part(d.ptr(), n.keys);
  py::object v = record_part(d.ptr(), n.vals);
  py::object keys = list_value(k.ptr());
  py::object values = list_value(v.ptr());
  const Py_ssize_t size = PyList_GET_SIZE(keys.ptr());
  if (size != PyList_GET_SIZE(values.ptr())) {
    raise_formatted(PyExc_ValueError, "Dict record is corrupted - keys and values don't match\n{}", d);
  }
  py::object result = steal(_PyDict_NewPresized(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    dict_set(result.ptr(), PyList_GET_ITEM(keys.ptr(), i), PyList_GET_ITEM(values.ptr(), i));
  }
  return result;
}

py::object any_record_value(PyObject* value) {
  PyObject* const type = type_of(value);
  if (const BNucleus::Deserializer* f = BNucleus::find_deserializer(type)) return (*f)(value);
  raise_formatted(PyExc_ValueError, "May not deserialize {}", py::handle(type));
}

// ---- dates -------------------------------------------------------------------------------------

const PyDateTime_CAPI* datetime_api() {
  static const PyDateTime_CAPI* api = [] {
    auto* p = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (p == nullptr) throw py::error_already_set();
    return p;
  }();
  return api;
}

bool is_exact_date(PyObject* value) {
  return Py_TYPE(value) == datetime_api()->DateType;
}

int digits(const char* s, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD" read directly; null (no error set) for any other text or an invalid date, which
// date.fromisoformat then reads or reports.
PyObject* parse_iso_date(PyObject* text) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &len) : nullptr;
  if (s == nullptr || len != 10 || s[4] != '-' || s[7] != '-') {
    PyErr_Clear();
    return nullptr;
  }
  const int y = digits(s, 4), m = digits(s + 5, 2), d = digits(s + 8, 2);
  if (y < 1 || m < 1 || d < 1) return nullptr;
  const PyDateTime_CAPI* api = datetime_api();
  PyObject* date = api->Date_FromDate(y, m, d, api->DateType);
  if (date == nullptr) PyErr_Clear();
  return date;
}

}  // namespace

// ---- tags ------------------------------------------------------------------------------------------

py::object BNucleus::TYPE_TAG() { return borrow(names().type); }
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

// ---- dispatch ----------------------------------------------------------------------------------------

py::object BNucleus::serialize_any(const py::handle& value, bool embed) {
  MemoScope scope(t_class_ids);
  return any_value(value.ptr(), embed);
}

py::object BNucleus::serialize_any_typeless(const py::handle& value, bool embed) {
  MemoScope scope(t_class_ids);
  return typeless_value(value.ptr(), embed);
}

py::object BNucleus::deserialize_any(const py::handle& value) {
  MemoScope scope(t_classes);
  return any_record_value(value.ptr());
}

py::object BNucleus::deserialize_record(const py::handle& record) {
  MemoScope scope(t_classes);
  py::object r = record_value(record.ptr());
  return r ? r : py::none();
}

// ---- per-type functions ----------------------------------------------------------------------------

py::object BNucleus::serialize_as_is(const py::handle& value, bool) { return borrow(value.ptr()); }

py::object BNucleus::deserialize_as_is(const py::handle& value) { return borrow(value.ptr()); }

py::object BNucleus::serialize_type(const py::handle& cls, bool) { return class_id_of(cls.ptr()); }

py::object BNucleus::deserialize_type(const py::handle& value) { return class_of(value.ptr()); }

py::object BNucleus::serialize_complex(const py::handle& value, bool) {
  if (PyUnicode_Check(value.ptr())) return borrow(value.ptr());
  return steal(PyObject_Str(value.ptr()));
}

py::object BNucleus::deserialize_complex(const py::handle& value) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), value.ptr()));
}

py::object BNucleus::serialize_date(const py::handle& value, bool embed) {
  if (!is_exact_date(value.ptr())) return serialize_complex(value, embed);
  char text[16];  // str() of a date: its ISO text, four-digit year
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value.ptr()),
                PyDateTime_GET_MONTH(value.ptr()), PyDateTime_GET_DAY(value.ptr()));
  return steal(PyUnicode_FromStringAndSize(text, 10));
}

py::object BNucleus::deserialize_date(const py::handle& value) {
  if (PyObject* date = parse_iso_date(value.ptr())) return steal(date);
  return PyLinkage::fromisoformat(value);
}

py::object BNucleus::serialize_list(const py::handle& value, bool embed) {
  MemoScope scope(t_class_ids);
  RecursionGuard guard(kSerializing);
  return list_record_of(value.ptr(), embed);
}

py::object BNucleus::deserialize_list(const py::handle& value) {
  MemoScope scope(t_classes);
  RecursionGuard guard(kDeserializing);
  return list_value(value.ptr());
}

py::object BNucleus::deserialize_tuple(const py::handle& value) {
  py::object list = deserialize_list(value);
  return steal(PyList_AsTuple(list.ptr()));
}

py::object BNucleus::serialize_dict(const py::handle& value, bool embed) {
  MemoScope scope(t_class_ids);
  RecursionGuard guard(kSerializing);
  return dict_record(value.ptr(), embed);
}

py::object BNucleus::deserialize_dict(const py::handle& value) {
  MemoScope scope(t_classes);
  RecursionGuard guard(kDeserializing);
  return dict_value(value.ptr());
}

// ---- record functions ---------------------------------------------------------------------------------

py::object BNucleus::deserialize_nx_record(const py::handle& cls, const py::handle& payload) {
  if (!is_nucleus(cls.ptr())) {
    raise_formatted(PyExc_TypeError, "NX_RECORD - data_type = {} is not a subclass of Nucleus\n{}",
                    cls, payload);
  }
  return steal(PyObject_CallMethodOneArg(cls.ptr(), names().deserialize, payload.ptr()));
}

py::object BNucleus::deserialize_dt_record(const py::handle& cls, const py::handle& payload) {
  const Deserializer* f = find_deserializer(cls);
  if (f == nullptr) raise_formatted(PyExc_TypeError, "{} - deserializer is missing", cls);
  return (*f)(payload);
}

py::object BNucleus::deserialize_pickle_record(const py::handle& cls, const py::handle& payload) {
  py::object value = PyLinkage::unpickle(payload);
  if (type_of(value.ptr()) == cls.ptr()) return value;
  raise_formatted(PyExc_TypeError, "PICKLE_RECORD - {} is expected, unpickled {}", cls,
                  py::handle(type_of(value.ptr())));
}

}  // namespace vorn
