// Deserialization: a nucleus record back to the value it stands for. Records come from storage
// and may be corrupted: everything read is checked before it is used.
#include "serialization/nucleus_detail.hpp"

#include <vorn/linkage.hpp>

namespace vorn::nucleus {

namespace {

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

[[noreturn]] void raise_not_sequence(PyObject* value) {
  py::object name = steal(PyType_GetName(Py_TYPE(value)));
  raise_formatted(ErrorKind::Type, "Object of type '{}' is not an instance of 'sequence'", name);
}

bool is_exact_sequence(PyObject* value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

// Copies value[1] ... value[n-1] into `out`.
void copy_elements(ListBuilder& out, PyObject* value, Py_ssize_t n) {
  if (is_exact_sequence(value)) {
    if (PySequence_Fast_GET_SIZE(value) != n) raise_changed_size("list", "deserialization");
    PyObject** items = PySequence_Fast_ITEMS(value);
    for (Py_ssize_t i = 1; i < n; ++i) out.set_new(i - 1, items[i]);
    return;
  }
  for (Py_ssize_t i = 1; i < n; ++i) out.replace(i - 1, steal(PySequence_GetItem(value, i)));
}

// How the elements of a list record are read: the table row of the header's class, else the
// class's own `deserialize`; `mixed` (header None): each element by its own type.
struct ElementReader {
  Py_ssize_t length = 0;  // of the record, header included
  bool mixed = false;
  RowRef<Deserializer> row;
  py::object method;
  bool as_is() const noexcept { return !mixed && row && row.kind == Kind::AS_IS; }
};

// Checks a list record and reads its header.
ElementReader open_list_record(Context& c, PyObject* value) {
  if (!PySequence_Check(value)) raise_not_sequence(value);
  ElementReader reader;
  reader.length = PySequence_Size(value);
  if (reader.length < 0) throw py::error_already_set();
  if (reader.length == 0) return reader;
  py::object header = steal(PySequence_GetItem(value, 0));
  reader.mixed = header.is_none();
  if (reader.mixed) return reader;
  py::object cls = class_of(c, header.ptr());
  reader.row = deserializer_of(cls.ptr());
  if (reader.row) return reader;
  PyObject* method = PyObject_GetAttr(cls.ptr(), names().deserialize);
  if (method == nullptr) PyErr_Clear();  // a failed lookup counts as None
  reader.method = py::reinterpret_steal<py::object>(method != nullptr ? method : Py_NewRef(Py_None));
  if (reader.method.is_none()) {
    raise_formatted(ErrorKind::Type, "{} is missing method {}()", cls, "deserialize");
  }
  return reader;
}

// The values of the elements of list record `value`, in a new list or tuple that is still
// private (see ListBuilder).
ListBuilder read_elements(Context& c, PyObject* value, const ElementReader& reader, bool tuple) {
  const Py_ssize_t n = reader.length;
  ListBuilder out(n > 0 ? n - 1 : 0, tuple);
  if (n == 0) return out;
  copy_elements(out, value, n);
  const Py_ssize_t size = out.size();
  if (reader.mixed) {
    for (Py_ssize_t i = 0; i < size; ++i) out.replace(i, read_any(c, out.at(i)));
  } else if (reader.row) {
    if (reader.row.kind == Kind::AS_IS) return out;
    for (Py_ssize_t i = 0; i < size; ++i) out.replace(i, read_with(c, reader.row, out.at(i)));
  } else {
    for (Py_ssize_t i = 0; i < size; ++i) {
      out.replace(i, steal(PyObject_CallOneArg(reader.method.ptr(), out.at(i))));
    }
  }
  return out;
}

// The elements of a list record as `size` items of `seq` from index `first` on: the record itself
// when its elements are read as they are, else a private list of the values read.
struct Elements {
  py::object seq;
  Py_ssize_t first = 0;
  Py_ssize_t size = 0;
};

Elements dict_part(Context& c, PyObject* value) {
  const ElementReader reader = open_list_record(c, value);
  if (reader.length == 0) return {};
  if (reader.as_is() && is_exact_sequence(value)) return {borrow(value), 1, reader.length - 1};
  ListBuilder out = read_elements(c, value, reader, false);
  return {std::move(out).release_private(), 0, reader.length - 1};
}

py::object record_part(PyObject* d, PyObject* tag) {
  py::object part = record_item(d, tag);
  if (!part) {
    raise_formatted(ErrorKind::Type, "Dict record is corrupted; missing '{}:'\n{}", py::handle(tag), py::handle(d));
  }
  return part;
}

// A dict from key and value elements of one size. Hashing a key may run Python code that changes
// a record's list, so the bounds are read again for every pair. The objects a few pairs ahead are
// fetched early: touching the keys for their hashes is most of the cost.
py::object dict_from(const Elements& keys, const Elements& values) {
  constexpr Py_ssize_t kAhead = 8;
  const Py_ssize_t n = keys.size;
  py::object result = steal(_PyDict_NewPresized(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* const ks = keys.seq.ptr();
    PyObject* const vs = values.seq.ptr();
    if (Py_SIZE(ks) < keys.first + n || Py_SIZE(vs) < values.first + n) {
      raise_changed_size("list", "deserialization");
    }
    PyObject** const k = PySequence_Fast_ITEMS(ks) + keys.first;
    PyObject** const v = PySequence_Fast_ITEMS(vs) + values.first;
    if (i + kAhead < n) {
      __builtin_prefetch(k[i + kAhead]);
      __builtin_prefetch(v[i + kAhead], 1);
    }
    if (PyDict_SetItem(result.ptr(), k[i], v[i]) < 0) throw py::error_already_set();
  }
  return result;
}

int read_digits(const char* s, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD" read directly; null (no error set) for any other text or an invalid date, which
// date.fromisoformat then reads or reports in its own words.
PyObject* parse_iso_date(PyObject* text) {
  if (!PyUnicode_Check(text)) return nullptr;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &len);
  if (s == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (len != 10 || s[4] != '-' || s[7] != '-') return nullptr;
  const int y = read_digits(s, 4), m = read_digits(s + 5, 2), d = read_digits(s + 8, 2);
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return nullptr;
  const PyDateTime_CAPI* api = datetime_api();
  PyObject* date = api->Date_FromDate(y, m, d, api->DateType);
  if (date == nullptr) PyErr_Clear();
  return date;
}

}  // namespace

py::object read_any(Context& c, PyObject* value) {
  PyObject* const type = type_of(value);
  if (const RowRef<Deserializer> f = deserializer_of(type)) return read_with(c, f, value);
  raise_formatted(ErrorKind::Value, "May not deserialize {}", py::handle(type));
}

py::object read_with(Context& c, RowRef<Deserializer> f, PyObject* value) {
  switch (f.kind) {
    case Kind::AS_IS:
      return borrow(value);
    case Kind::TYPE:
      return class_of(c, value);
    case Kind::COMPLEX:
      return read_complex(value);
    case Kind::DATE:
      return read_date(value);
    case Kind::LIST:
      return read_list(c, value);
    case Kind::TUPLE:
      return read_tuple(c, value);
    case Kind::DICT:
      return read_dict(c, value);
    default:
      return (*f.row)(value);
  }
}

py::object read_list(Context& c, PyObject* value) {
  RecursionGuard guard(c, kDeserializing);
  return read_elements(c, value, open_list_record(c, value), false).done();
}

py::object read_tuple(Context& c, PyObject* value) {
  RecursionGuard guard(c, kDeserializing);
  return read_elements(c, value, open_list_record(c, value), true).done();
}

py::object read_dict(Context& c, PyObject* value) {
  RecursionGuard guard(c, kDeserializing);
  py::object d = PyDict_Check(value) ? borrow(value)
                                     : steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value));
  // A typed record is known by its "_type" key; its value is returned even when it is None.
  if (py::object r = read_record(c, d.ptr())) return r;
  const Names& n = names();
  py::object k = record_part(d.ptr(), n.keys);
  py::object v = record_part(d.ptr(), n.vals);
  const Elements keys = dict_part(c, k.ptr());
  const Elements values = dict_part(c, v.ptr());
  if (keys.size != values.size) {
    raise_formatted(ErrorKind::Value, "Dict record is corrupted - keys and values don't match\n{}", d);
  }
  return dict_from(keys, values);
}

py::object read_record(Context& c, PyObject* d) {
  const Names& n = names();
  py::object kind = record_item(d, n.type);
  if (!kind) return kind;
  py::object class_id = record_item(d, n.cls);
  if (!class_id) {
    raise_formatted(ErrorKind::Type, "Nucleus record is corrupted - '{}' is missing\n{}", py::handle(n.cls),
                    py::handle(d));
  }
  py::object cls = class_of(c, class_id.ptr());
  py::object payload = record_item(d, n.obj);
  if (!payload) {
    raise_formatted(ErrorKind::Type, "Nucleus record is corrupted - '{}' is missing\n{}", py::handle(n.obj),
                    py::handle(d));
  }
  const RowRef<RecordFunction> f = record_function_of(kind.ptr());
  if (!f) raise_formatted(ErrorKind::Type, "Unknown record type '{}'\n{}", kind, py::handle(d));
  switch (f.kind) {
    case Kind::NX:
      return read_nx(cls.ptr(), payload.ptr());
    case Kind::DT:
      return read_dt(c, cls.ptr(), payload.ptr());
    case Kind::PKL:
      return read_pickle(cls.ptr(), payload.ptr());
    default:
      return (*f.row)(cls, payload);
  }
}

py::object read_nx(PyObject* cls, PyObject* payload) {
  if (!is_nucleus(cls)) {
    raise_formatted(ErrorKind::Type, "NX_RECORD - data_type = {} is not a subclass of Nucleus\n{}", py::handle(cls),
                    py::handle(payload));
  }
  return steal(PyObject_CallMethodOneArg(cls, names().deserialize, payload));
}

py::object read_dt(Context& c, PyObject* cls, PyObject* payload) {
  const RowRef<Deserializer> f = deserializer_of(cls);
  if (!f) raise_formatted(ErrorKind::Type, "{} - deserializer is missing", py::handle(cls));
  return read_with(c, f, payload);
}

py::object read_pickle(PyObject* cls, PyObject* payload) {
  py::object value = PyLinkage::unpickle(payload);
  if (type_of(value.ptr()) == cls) return value;
  raise_formatted(ErrorKind::Type, "PICKLE_RECORD - {} is expected, unpickled {}", py::handle(cls),
                  py::handle(type_of(value.ptr())));
}

py::object read_date(PyObject* value) {
  if (PyObject* date = parse_iso_date(value)) return steal(date);
  return PyLinkage::fromisoformat(value);
}

py::object read_complex(PyObject* value) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), value));
}

}  // namespace vorn::nucleus
