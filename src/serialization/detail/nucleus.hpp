// Nucleus records: plain Python values (dicts, lists, str, numbers, bytes, None, datetimes) that
// stand for any Python value, and the tables that choose the serializer of each Python type.
//
// Record kinds:
//   plain value   the value itself (bool, int, float, str, bytes, None, datetime, numpy floats)
//   typed record  {"_type": "_dt" | "_nx" | "_pkl", "_cls": class id, "_obj": payload}
//   list record   [header, element...]; header None (mixed types) or the class id of the one
//                 exact type of all elements; an empty sequence is []
//   dict record   {"_keys": list record of the keys, "_vals": list record of the values}
#pragma once

#include <vorn/common.hpp>

#include "linkage/detail/hash_map.hpp"

namespace vorn {

// Hash and equality of Python keys: the Python hash and Python ==. A Python error raised by either
// leaves as py::error_already_set. Transparent, so lookups take a borrowed handle.
struct PyObjectHash {
  using is_transparent = void;
  std::size_t operator()(py::handle key) const;
};
struct PyObjectEqual {
  using is_transparent = void;
  bool operator()(py::handle a, py::handle b) const;
};

class BNucleus {
 public:
  // Every row of the tables is one of the functions below: plain function pointers (null: none),
  // so the cached dispatch tells them apart by comparing pointers.
  using Serializer = py::object (*)(const py::handle& value, bool embed);
  using Deserializer = py::object (*)(const py::handle& value);
  using RecordFunction = py::object (*)(const py::handle& cls, const py::handle& payload);
  using SerializationMap = HashMap<py::object, Serializer, PyObjectHash, PyObjectEqual>;
  using DeserializationMap = HashMap<py::object, Deserializer, PyObjectHash, PyObjectEqual>;
  using RecordMap = HashMap<py::object, RecordFunction, PyObjectHash, PyObjectEqual>;

  // ---- tags (each call returns a reference to one interned str) -------------------------
  static py::object TYPE_TAG();           // "_type"
  static py::object CLASS_TAG();          // "_cls"
  static py::object REVISION_TAG();       // "_rev"
  static py::object OBJECT_TAG();         // "_obj"
  static py::object COLLECTION_TAG();     // "_coll"
  static py::object ID_TAG();             // "_id"
  static py::object NX_RECORD_TAG();      // "_nx"
  static py::object TYPE_RECORD_TAG();    // "_dt"
  static py::object PICKLE_RECORD_TAG();  // "_pkl"
  static py::object DICT_KEYS_TAG();      // "_keys"
  static py::object DICT_VALUES_TAG();    // "_vals"

  // ---- dispatch ------------------------------------------------------------------------
  // Class ids come from PyLinkage::find_class_id and go back through PyLinkage::find_class;
  // within one outermost call on a thread each class (id) is asked for once. Nesting beyond the
  // interpreter's recursion limit raises RecursionError in both directions.
  // Any value: a plain value, a list or dict record, or a typed record.
  static py::object serialize_any(const py::handle& value, bool embed);
  // Like serialize_any without the typed record around a converted value; TypeError for a type
  // that has neither a table row nor the nucleus base.
  static py::object serialize_any_typeless(const py::handle& value, bool embed);
  static py::object deserialize_any(const py::handle& value);
  // The value of a typed record, or None when `record` has no "_type".
  static py::object deserialize_record(const py::handle& record);

  // ---- per-type serializers (the rows of the tables) -------------------------------------
  static py::object serialize_as_is(const py::handle& value, bool embed);
  static py::object deserialize_as_is(const py::handle& value);
  static py::object serialize_type(const py::handle& cls, bool embed);
  static py::object deserialize_type(const py::handle& value);
  static py::object serialize_complex(const py::handle& value, bool embed);
  static py::object deserialize_complex(const py::handle& value);
  static py::object serialize_date(const py::handle& value, bool embed);
  static py::object deserialize_date(const py::handle& value);
  static py::object serialize_list(const py::handle& value, bool embed);
  static py::object deserialize_list(const py::handle& value);
  static py::object deserialize_tuple(const py::handle& value);
  static py::object serialize_dict(const py::handle& value, bool embed);
  static py::object deserialize_dict(const py::handle& value);

  // ---- record functions (the rows of s_record_map) ---------------------------------------
  static py::object deserialize_nx_record(const py::handle& cls, const py::handle& payload);
  static py::object deserialize_dt_record(const py::handle& cls, const py::handle& payload);
  static py::object deserialize_pickle_record(const py::handle& cls, const py::handle& payload);

  // ---- tables -----------------------------------------------------------------------------
  // Copies of the row for the exact type `cls` (empty when there is none). A subclass of `type`
  // without a row of its own gets serialize_type / deserialize_type.
  static Serializer serialization_method(const py::handle& cls);
  static Deserializer deserialization_method(const py::handle& cls);
  static RecordFunction deserialization_record_method(const py::handle& kind);

  // The same lookups without the copy: a pointer to the row (or to the metaclass fallback), or
  // null. Rows are never removed, so the pointer stays valid.
  static const Serializer* find_serializer(const py::handle& cls);
  static const Deserializer* find_deserializer(const py::handle& cls);
  static const RecordFunction* find_record_function(const py::handle& kind);

  // Filled on first lookup, never freed (the keys are held for the life of the process).
  // Other native modules may add rows for their own types (insert keeps an existing row);
  // rows are never removed.
  static SerializationMap* s_serialization_map;
  static DeserializationMap* s_deserialization_map;
  static RecordMap* s_record_map;
};

}  // namespace vorn
