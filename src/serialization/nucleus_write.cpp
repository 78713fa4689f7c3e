// Serialization: any Python value to a nucleus record.
#include "serialization/nucleus_detail.hpp"

#include <vorn/linkage.hpp>

namespace vorn::nucleus {

namespace {

void dict_set(PyObject* d, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(d, key, value) < 0) throw py::error_already_set();
}

py::object typed_record(PyObject* kind, PyObject* class_id, PyObject* payload) {
  const Names& n = names();
  py::object d = steal(_PyDict_NewPresized(3));
  dict_set(d.ptr(), n.type, kind);
  dict_set(d.ptr(), n.cls, class_id);
  dict_set(d.ptr(), n.obj, payload);
  return d;
}

py::object nucleus_payload(PyObject* cls, PyObject* value, bool embed) {
  return steal(PyObject_CallMethodObjArgs(cls, names().serialize, value, embed ? Py_True : Py_False, nullptr));
}

py::object empty_list() { return steal(PyList_New(0)); }

// Items are fetched this far ahead of the copy: touching each object is its cost.
constexpr Py_ssize_t kAhead = 8;

// Copies `n` items read by `next()` (borrowed) into slots first..first+n-1 and returns the exact
// type all of them share, or null. The type scan stops at the first mismatch. No Python code runs
// here, so the source cannot change under the copy.
template <class Next>
PyTypeObject* copy_items(ListBuilder& out, Py_ssize_t first, Py_ssize_t n, Next&& next) {
  if (n == 0) return nullptr;
  PyObject* item = next();
  PyTypeObject* const common = Py_TYPE(item);
  out.set_new(first, item);
  Py_ssize_t i = 1;
  for (; i < n; ++i) {
    item = next();
    out.set_new(first + i, item);
    if (Py_TYPE(item) != common) break;
  }
  if (i == n) return common;
  for (++i; i < n; ++i) out.set_new(first + i, next());
  return nullptr;
}

// Slot 0 of `out` is the header (None until known), slots 1..n the elements copied from the
// sequence, `common` their shared exact type or null.
py::object list_record(Context& c, ListBuilder& out, PyTypeObject* common, bool embed) {
  const Py_ssize_t size = out.size();
  out.set_new(0, Py_None);
  if (common == nullptr) {
    for (Py_ssize_t i = 1; i < size; ++i) out.replace(i, write_any(c, out.at(i), embed));
    return out.done();
  }
  PyObject* const type = reinterpret_cast<PyObject*>(common);
  if (!deserializer_of(type) && !is_nucleus(type)) {
    raise_formatted(ErrorKind::Type, "{} is not deserializable", py::handle(type));
  }
  out.replace(0, class_id_of(c, type));
  const RowRef<Serializer> f = serializer_of(type);
  if (f.kind == Kind::AS_IS) return out.done();
  for (Py_ssize_t i = 1; i < size; ++i) {
    PyObject* item = out.at(i);
    // A callback may have changed an element's class meanwhile: such an element is dispatched
    // on its own type.
    const bool same = f && Py_TYPE(item) == common;
    out.replace(i, same ? write_with(c, f, item, embed) : write_typeless(c, item, embed));
  }
  return out.done();
}

// List record of an exact list or tuple.
py::object sequence_record(Context& c, PyObject* seq, bool embed) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n == 0) return empty_list();
  ListBuilder out(n + 1);
  if (PySequence_Fast_GET_SIZE(seq) != n) raise_changed_size("list", "serialization");
  PyObject** items = PySequence_Fast_ITEMS(seq);
  PyObject** const end = items + n;
  PyTypeObject* common = copy_items(out, 1, n, [&items, end] {
    if (items + kAhead < end) __builtin_prefetch(items[kAhead], 1);
    return *items++;
  });
  return list_record(c, out, common, embed);
}

// List record of the keys (or the values) of an exact dict.
py::object dict_part_record(Context& c, PyObject* d, bool keys, bool embed) {
  const Py_ssize_t n = PyDict_GET_SIZE(d);
  if (n == 0) return empty_list();
  ListBuilder out(n + 1);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyTypeObject* common = copy_items(out, 1, n, [&]() -> PyObject* {
    if (!PyDict_Next(d, &pos, &key, &value)) return Py_None;  // only if the dict shrank
    ++seen;
    return keys ? key : value;
  });
  if (seen != n || PyDict_GET_SIZE(d) != n) raise_changed_size("dictionary", "serialization");
  return list_record(c, out, common, embed);
}

py::object list_record_of(Context& c, PyObject* value, bool embed) {
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return sequence_record(c, value, embed);
  const Py_ssize_t n = PyObject_Size(value);
  if (n < 0) throw py::error_already_set();
  if (n == 0) return empty_list();
  py::object items = steal(PySequence_List(value));
  return sequence_record(c, items.ptr(), embed);
}

void put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

}  // namespace

py::object write_any(Context& c, PyObject* value, bool embed) {
  PyObject* const type = type_of(value);
  if (const RowRef<Serializer> f = serializer_of(type)) {
    if (f.kind == Kind::AS_IS) return borrow(value);
    py::object payload = write_with(c, f, value, embed);
    if (type_of(payload.ptr()) == type) return payload;
    return typed_record(names().dt, class_id_of(c, type).ptr(), payload.ptr());
  }
  if (is_nucleus(type)) {
    py::object payload = nucleus_payload(type, value, embed);
    return typed_record(names().nx, class_id_of(c, type).ptr(), payload.ptr());
  }
  py::object class_id = class_id_of(c, type);
  return typed_record(names().pkl, class_id.ptr(), PyLinkage::pickle(value).ptr());
}

py::object write_typeless(Context& c, PyObject* value, bool embed) {
  PyObject* const type = type_of(value);
  if (const RowRef<Serializer> f = serializer_of(type)) return write_with(c, f, value, embed);
  if (is_nucleus(type)) return nucleus_payload(type, value, embed);
  raise_formatted(ErrorKind::Type, "Don't know how to serialize '{}'", py::handle(value));
}

py::object write_with(Context& c, RowRef<Serializer> f, PyObject* value, bool embed) {
  switch (f.kind) {
    case Kind::AS_IS:
      return borrow(value);
    case Kind::TYPE:
      return class_id_of(c, value);
    case Kind::COMPLEX:
      return text_of(value);
    case Kind::DATE:
      return date_text(value);
    case Kind::LIST:
      return write_list(c, value, embed);
    case Kind::DICT:
      return write_dict(c, value, embed);
    default:
      return (*f.row)(value, embed);
  }
}

py::object write_list(Context& c, PyObject* value, bool embed) {
  RecursionGuard guard(c, kSerializing);
  return list_record_of(c, value, embed);
}

py::object write_dict(Context& c, PyObject* value, bool embed) {
  RecursionGuard guard(c, kSerializing);
  py::object keys;
  py::object vals;
  if (PyDict_CheckExact(value)) {
    keys = dict_part_record(c, value, true, embed);
    vals = dict_part_record(c, value, false, embed);
  } else {
    keys = list_record_of(c, PyLinkage::dict_keys(value).ptr(), embed);
    vals = list_record_of(c, PyLinkage::dict_values(value).ptr(), embed);
  }
  const Names& n = names();
  py::object d = steal(_PyDict_NewPresized(2));
  dict_set(d.ptr(), n.keys, keys.ptr());
  dict_set(d.ptr(), n.vals, vals.ptr());
  return d;
}

// str() of an exact date is its ISO text with a four-digit year; it is written directly.
py::object date_text(PyObject* value) {
  if (Py_TYPE(value) != datetime_api()->DateType) return text_of(value);
  char text[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
  put_digits(text, PyDateTime_GET_YEAR(value), 4);
  put_digits(text + 5, PyDateTime_GET_MONTH(value), 2);
  put_digits(text + 8, PyDateTime_GET_DAY(value), 2);
  return steal(PyUnicode_FromStringAndSize(text, sizeof text));
}

}  // namespace vorn::nucleus
