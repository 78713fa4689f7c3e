// Object identity: a class record, a Python identity object (value, collection_name) and a hash.
#pragma once

#include <vorn/common.hpp>

namespace vorn {

class BTraitableClass;

class TID {
 public:
  TID(const BTraitableClass* cls, py::object id);
  TID(const TID&) = default;  // shares the identity object, copies the stored hash
  TID& operator=(const TID&) = default;
  ~TID();

  const BTraitableClass* cls() const noexcept { return m_cls; }
  py::object id() const { return m_id; }
  const py::object& id_ref() const noexcept { return m_id; }
  py::object id_value() const { return m_id.attr(value_name()); }
  py::object coll_name() const { return m_id.attr(collection_name_name()); }
  static const py::str& value_name();
  static const py::str& collection_name_name();
  bool is_valid() const { return is_valid(m_id); }
  static bool is_valid(const py::handle& id);
  std::uint64_t hash() const noexcept { return m_hash; }
  static std::uint64_t compute_hash(const BTraitableClass* cls, const py::handle& id);
  const TID* ptr() const noexcept { return this; }
  bool operator==(const TID& other) const;
  // Sets id.value on the shared identity object and recomputes this TID's hash.
  void set_id_value(const py::object& value) const;
  py::object traitable_id() const;

  // Object records: writes "_id" (and "_coll") into a record; reads an identity object back.
  void serialize_id(py::dict& data) const;
  static py::object deserialize_id(const py::dict& data, bool required);

 private:
  const BTraitableClass* m_cls;
  py::object m_id;
  mutable std::uint64_t m_hash;
};

struct TIDHash {
  std::size_t operator()(const TID& t) const noexcept { return spread_hash(static_cast<std::uint64_t>(t.hash())); }
};

// Identity equality that also finds a temporary identity through its copies (they share one
// identity object): used by sets of identities in progress, where copies are stored.
struct TIDSameObject {
  bool operator()(const TID& a, const TID& b) const {
    return (a.cls() == b.cls() && a.id_ref().ptr() == b.id_ref().ptr()) || a == b;
  }
};

}  // namespace vorn
