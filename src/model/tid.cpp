// TID: identity construction, hashing and equality.
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/tid.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

// Attribute names of identity objects, interned once (and never released).
const py::str& TID::value_name() {
  // The py::str is allocated on the heap and never deleted, so its destructor cannot run at
  // process exit, when the interpreter may already be finalised.
  static const py::str* name = new py::str(py::reinterpret_steal<py::str>(PyUnicode_InternFromString("value")));
  return *name;
}

const py::str& TID::collection_name_name() {
  static const py::str* name =
      new py::str(py::reinterpret_steal<py::str>(PyUnicode_InternFromString("collection_name")));
  return *name;
}

namespace {

// These are the standard 64-bit FNV offset basis and prime.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a over the eight bytes of x, least significant first.
std::uint64_t fnv1a(std::uint64_t x) noexcept {
  std::uint64_t h = kFnvOffset;
  for (int i = 0; i < 8; ++i) {
    h ^= (x >> (8 * i)) & 0xffu;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t combine(std::uint64_t seed, std::uint64_t v) noexcept {
  // Mixes v into seed so that the order matters: combine(combine(0, a), b) generally differs from
  // combine(combine(0, b), a).
  return seed ^ (v + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
}

std::uint64_t py_hash(const py::handle& o) {
  // -1 is also a possible result, so only a pending exception marks a failure.
  Py_hash_t h = PyObject_Hash(o.ptr());
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::uint64_t>(h);
}

bool py_equal(const py::handle& a, const py::handle& b) {
  // Returns -1 on error. It also treats a and b as equal when they are the same object, without
  // calling __eq__.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

TID::TID(const BTraitableClass* cls, py::object id) : m_cls(cls), m_id(std::move(id)), m_hash(0) {
  // Truth, not presence, decides: a None or empty collection name counts as no collection.
  const bool has_collection = py::bool_(py::object(m_id.attr(collection_name_name())));
  if (cls->is_custom_collection() && !has_collection) {
    throw type_error(fmt::format("{}() requires _collection_name", cls->cpp_name()));
  }
  if (!cls->is_custom_collection() && has_collection) {
    throw type_error(fmt::format("{}() _collection_name may not be provided", cls->cpp_name()));
  }
  m_hash = compute_hash(cls, m_id);
}

TID::~TID() {
  if (!Py_IsInitialized()) m_id.release();  // never touch Python after finalisation
}

bool TID::is_valid(const py::handle& id) {
  py::object value = id.attr(value_name());
  return !value.is_none();
}

std::uint64_t TID::compute_hash(const BTraitableClass* cls, const py::handle& id) {
  py::object value = id.attr(value_name());
  // An identity without a value hashes by the address of its identity object. This matches
  // operator==, which makes two unset identities unequal unless they are the same TID.
  if (value.is_none()) {
    return combine(0, fnv1a(reinterpret_cast<std::uintptr_t>(id.ptr())));
  }
  // A set identity hashes by class, value and collection name, so equal values in different
  // classes usually land in different buckets.
  std::uint64_t h = combine(0, fnv1a(reinterpret_cast<std::uintptr_t>(cls)));
  h = combine(h, fnv1a(py_hash(value)));
  return combine(h, fnv1a(py_hash(id.attr(collection_name_name()))));
}

bool TID::operator==(const TID& other) const {
  if (this == &other) return true;
  if (m_cls != other.m_cls) return false;
  // A shared but unset identity object is still unequal, because an unset TID equals only itself
  // (caught above).
  if (m_id.ptr() == other.m_id.ptr()) return is_valid();  // one shared identity object
  // Equal values hash equal: differing hashes settle it without calling Python (hash maps compare
  // every key of a bucket, also keys whose hashes differ).
  if (m_hash != other.m_hash) return false;
  py::object a = m_id.attr(value_name());
  if (a.is_none()) return false;
  py::object b = other.m_id.attr(value_name());
  if (b.is_none()) return false;
  if (!py_equal(a, b)) return false;
  return py_equal(m_id.attr(collection_name_name()), other.m_id.attr(collection_name_name()));
}

void TID::set_id_value(const py::object& value) const {
  m_id.attr(value_name()) = value;
  // The method is const but m_hash is reassigned, so the hash follows the new value and switches
  // from address-based to value-based hashing once a value is set.
  m_hash = compute_hash(m_cls, m_id);
}

py::object TID::traitable_id() const {
  return PyLinkage::traitable_id(m_id.attr(value_name()), m_id.attr(collection_name_name()));
}

}  // namespace vorn
