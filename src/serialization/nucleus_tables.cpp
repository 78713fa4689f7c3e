// The three lookup tables of BNucleus (serializers and deserializers by exact type, record
// functions by record kind) and the cached dispatch over them.
#include "serialization/nucleus_detail.hpp"

#include <vorn/linkage.hpp>

#include <array>
#include <memory>

namespace vorn {

// Each table is built on its first lookup by find_serializer, find_deserializer or
// find_record_function. Cached dispatch reads these pointers directly: a null pointer means no
// table yet, and a table's size serves as its change signal.
BNucleus::SerializationMap* BNucleus::s_serialization_map = nullptr;
BNucleus::DeserializationMap* BNucleus::s_deserialization_map = nullptr;
BNucleus::RecordMap* BNucleus::s_record_map = nullptr;

// Python's own hash is used, so keys that compare equal share a bucket. A result of -1 is an error
// only when a Python exception is pending; otherwise it is an ordinary hash value, which is passed
// to spread_hash as 64 bits.
std::size_t PyObjectHash::operator()(py::handle key) const {
  Py_hash_t h = PyObject_Hash(key.ptr());
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  return spread_hash(static_cast<std::uint64_t>(h));
}

// The identity test skips the Python comparison when the same type object is looked up again. A
// comparison that raises (a result below 0) becomes a C++ exception.
bool PyObjectEqual::operator()(py::handle a, py::handle b) const {
  if (a.ptr() == b.ptr()) return true;
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

using SerializerFn = BNucleus::Serializer;
using DeserializerFn = BNucleus::Deserializer;
using RecordFn = BNucleus::RecordFunction;

template <class Fn>
struct Row {
  py::object key;
  Fn fn;
};

// The initial rows of both type tables, in insertion order. Imports numpy.
template <class Map, class Fn>
void fill_type_map(Map& map, Fn type_fn, Fn as_is, Fn complex_fn, Fn date_fn, Fn list_fn, Fn tuple_fn, Fn dict_fn) {
  // If numpy cannot be imported, the exception leaves the caller before the table pointer is set,
  // so the next lookup builds the table again from scratch.
  py::module_ numpy = py::module_::import("numpy");
  // Keys are matched by equality in the map, not by subclassing, so a subclass of list or int
  // finds no row here. NoneType is keyed through type(None). The caller chooses whether list and
  // tuple share one function.
  const Row<Fn> rows[] = {
      {PyLinkage::type_class(), type_fn},       {PyLinkage::bool_class(), as_is},
      {PyLinkage::int_class(), as_is},          {PyLinkage::float_class(), as_is},
      {PyLinkage::complex_class(), complex_fn}, {PyLinkage::str_class(), as_is},
      {PyLinkage::bytes_class(), as_is},        {PyLinkage::type(py::none()), as_is},
      {PyLinkage::datetime_class(), as_is},     {PyLinkage::date_class(), date_fn},
      {PyLinkage::list_class(), list_fn},       {PyLinkage::tuple_class(), tuple_fn},
      {PyLinkage::dict_class(), dict_fn},       {numpy.attr("number"), as_is},
      {numpy.attr("float64"), as_is},
  };
  // emplace keeps the first row for a key, so a key repeated later in the array would be ignored.
  for (const auto& row : rows) map.emplace(row.key, row.fn);
}

// Metaclasses (subclasses of `type`) without a row of their own read and write class ids.
bool is_metaclass(const py::handle& cls) {
  // PyType_Type counts as its own subclass, but `type` itself already has a row, so the test only
  // matters for classes missing from the table.
  return PyLinkage::issubclass(cls, reinterpret_cast<PyObject*>(&PyType_Type));
}

// The result points into the table rather than being a copy. cached_row compares this address with
// the row it finds itself before caching it.
template <class Map>
const typename Map::mapped_type* find_row(const Map& map, const py::handle& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Lookup is by exact class. A metaclass with no row gets the shared serialize_type fallback, and
// any other missing class gets null. The fallback lives outside the table, so cached_row never
// caches it.
const BNucleus::Serializer* BNucleus::find_serializer(const py::handle& cls) {
  if (s_serialization_map == nullptr) {
    auto map = std::make_unique<SerializationMap>();
    // serialize_list is passed for both lists and tuples, so both are written the same way. The
    // deserializer table gives tuples deserialize_tuple instead.
    fill_type_map<SerializationMap, SerializerFn>(*map, &serialize_type, &serialize_as_is, &serialize_complex,
                                                  &serialize_date, &serialize_list, &serialize_list, &serialize_dict);
    // The pointer is published only after every row is in, so a failure while filling leaves it
    // null.
    s_serialization_map = map.release();
  }
  if (const Serializer* row = find_row(*s_serialization_map, cls)) return row;
  // Allocated once, on the first metaclass miss, and shared by every later metaclass.
  static const Serializer* const fallback = new Serializer(&serialize_type);
  return is_metaclass(cls) ? fallback : nullptr;
}

const BNucleus::Deserializer* BNucleus::find_deserializer(const py::handle& cls) {
  if (s_deserialization_map == nullptr) {
    auto map = std::make_unique<DeserializationMap>();
    fill_type_map<DeserializationMap, DeserializerFn>(*map, &deserialize_type, &deserialize_as_is, &deserialize_complex,
                                                      &deserialize_date, &deserialize_list, &deserialize_tuple,
                                                      &deserialize_dict);
    s_deserialization_map = map.release();
  }
  if (const Deserializer* row = find_row(*s_deserialization_map, cls)) return row;
  static const Deserializer* const fallback = new Deserializer(&deserialize_type);
  return is_metaclass(cls) ? fallback : nullptr;
}

// There is no fallback for record kinds: a kind other than the three tags yields null.
const BNucleus::RecordFunction* BNucleus::find_record_function(const py::handle& kind) {
  if (s_record_map == nullptr) {
    auto map = std::make_unique<RecordMap>();
    map->emplace(NX_RECORD_TAG(), &deserialize_nx_record);
    map->emplace(TYPE_RECORD_TAG(), &deserialize_dt_record);
    map->emplace(PICKLE_RECORD_TAG(), &deserialize_pickle_record);
    s_record_map = map.release();
  }
  return find_row(*s_record_map, kind);
}

// A class with no row yields an empty function rather than null.
BNucleus::Serializer BNucleus::serialization_method(const py::handle& cls) {
  const Serializer* f = find_serializer(cls);
  return f ? *f : Serializer();
}

BNucleus::Deserializer BNucleus::deserialization_method(const py::handle& cls) {
  const Deserializer* f = find_deserializer(cls);
  return f ? *f : Deserializer();
}

BNucleus::RecordFunction BNucleus::deserialization_record_method(const py::handle& kind) {
  const RecordFunction* f = find_record_function(kind);
  return f ? *f : RecordFunction();
}

// ---- cached dispatch ------------------------------------------------------------------------------

namespace nucleus {

namespace {

// Function pointers are compared with the known table functions, so write_with can switch on the
// tag and call the known function directly. Any other function is OTHER and is called through its
// row.
Kind kind_of(Serializer f) {
  if (f == &BNucleus::serialize_as_is) return Kind::AS_IS;
  if (f == &BNucleus::serialize_type) return Kind::TYPE;
  if (f == &BNucleus::serialize_complex) return Kind::COMPLEX;
  if (f == &BNucleus::serialize_date) return Kind::DATE;
  if (f == &BNucleus::serialize_list) return Kind::LIST;
  if (f == &BNucleus::serialize_dict) return Kind::DICT;
  return Kind::OTHER;
}

// Unlike the serializer side, TUPLE is told apart here, since only the deserializer table has a
// tuple function of its own.
Kind kind_of(Deserializer f) {
  if (f == &BNucleus::deserialize_as_is) return Kind::AS_IS;
  if (f == &BNucleus::deserialize_type) return Kind::TYPE;
  if (f == &BNucleus::deserialize_complex) return Kind::COMPLEX;
  if (f == &BNucleus::deserialize_date) return Kind::DATE;
  if (f == &BNucleus::deserialize_list) return Kind::LIST;
  if (f == &BNucleus::deserialize_tuple) return Kind::TUPLE;
  if (f == &BNucleus::deserialize_dict) return Kind::DICT;
  return Kind::OTHER;
}

Kind kind_of(RecordFunction f) {
  if (f == &BNucleus::deserialize_nx_record) return Kind::NX;
  if (f == &BNucleus::deserialize_dt_record) return Kind::DT;
  if (f == &BNucleus::deserialize_pickle_record) return Kind::PKL;
  return Kind::OTHER;
}

// Direct-mapped memory of table rows by the identity of their key. Only keys held by the table
// are remembered (so an address cannot come back as another object); rows added or removed
// (a changed table size) clear it.
template <class Fn>
class RowCache {
 public:
  // A hit requires the very same key pointer; a miss returns an empty RowRef.
  RowRef<Fn> find(PyObject* key, std::size_t table_size) noexcept {
    sync(table_size);
    const Slot& s = m_slots[index(key)];
    return s.key == key ? s.ref : RowRef<Fn>{};
  }
  // The cache is direct-mapped: writing a slot evicts whichever key held it before.
  void put(PyObject* key, RowRef<Fn> ref, std::size_t table_size) noexcept {
    sync(table_size);
    m_slots[index(key)] = Slot{key, ref};
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    RowRef<Fn> ref;
  };
  // A table that gained or lost rows has a new size, and every one of the 64 slots is then cleared
  // at once.
  void sync(std::size_t table_size) noexcept {
    if (table_size == m_table_size) return;
    m_slots = {};
    m_table_size = table_size;
  }
  // The low four bits are dropped and two shifts are mixed. For example, address 0x1000 gives (256
  // ^ 4) & 63 = 4, so slot 4.
  static std::size_t index(PyObject* key) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(key);
    return ((p >> 4) ^ (p >> 10)) & 63;
  }
  std::array<Slot, 64> m_slots{};
  std::size_t m_table_size = 0;
};

// The cache is consulted only once the table exists, because its check needs the table size.
// Misses and null results are never cached, so an unknown class pays the full lookup on every
// call.
template <class Map, class Fn, class Find>
RowRef<Fn> cached_row(RowCache<Fn>& cache, Map*& map, PyObject* key, Find find) {
  if (map != nullptr) {
    if (RowRef<Fn> hit = cache.find(key, map->size())) return hit;
  }
  const Fn* row = find(key);  // fills the table on first use
  if (row == nullptr) return {};
  RowRef<Fn> ref{row, kind_of(*row)};
  // map is non-null here, since each find builds its table before returning any non-null row.
  auto it = map->find(py::handle(key));
  // Only a row the table holds under this very key object is cached. An equal but distinct key, or
  // the metaclass fallback, is returned without being remembered.
  if (it != map->end() && it->first.ptr() == key && &it->second == row) {
    cache.put(key, ref, map->size());
  }
  return ref;
}

// There is one process-wide cache per table, each synced to that table's size.
RowCache<Serializer> g_serializers;
RowCache<Deserializer> g_deserializers;
RowCache<RecordFunction> g_records;

}  // namespace

RowRef<Serializer> serializer_of(PyObject* type) {
  return cached_row(g_serializers, BNucleus::s_serialization_map, type,
                    [](PyObject* k) { return BNucleus::find_serializer(k); });
}

RowRef<Deserializer> deserializer_of(PyObject* type) {
  return cached_row(g_deserializers, BNucleus::s_deserialization_map, type,
                    [](PyObject* k) { return BNucleus::find_deserializer(k); });
}

RowRef<RecordFunction> record_function_of(PyObject* kind) {
  return cached_row(g_records, BNucleus::s_record_map, kind,
                    [](PyObject* k) { return BNucleus::find_record_function(k); });
}

}  // namespace nucleus

}  // namespace vorn
