// Metadata of one traitable Python class: its trait directory, switches and class-level hooks.
#pragma once

#include <vorn/common.hpp>

#include <memory>

namespace vorn {

class BTrait;
class BUiClass;
class TID;

class BTraitableClass {
 public:
  // Calls to this const getter go through m_storable: the first call runs is_storable_get once,
  // and later calls return the stored answer.
  explicit BTraitableClass(const py::object& cls);
  BTraitableClass(const BTraitableClass& other);
  BTraitableClass(BTraitableClass&& other) noexcept;
  BTraitableClass& operator=(const BTraitableClass& other);
  BTraitableClass& operator=(BTraitableClass&& other) noexcept;
  ~BTraitableClass();

  const py::object& py_class() const noexcept { return m_py_class; }
  const py::str& name() const noexcept { return m_name; }
  const std::string& cpp_name() const noexcept { return m_cpp_name; }
  const py::dict& trait_dir() const noexcept { return m_trait_dir; }
  bool is_custom_collection() const noexcept { return m_custom_collection; }
  bool is_embeddable() const noexcept { return m_embeddable; }
  bool is_default_cache() const noexcept { return m_default_cache; }
  bool is_storable() const { return m_storable.get(*this); }
  bool is_id_endogenous() const { return m_id_endogenous.get(*this); }
  // This is the uncached computation behind is_storable; m_storable calls it on first use.
  bool is_storable_get() const;
  bool is_id_endogenous_get() const;
  bool may_exist_in_store() const;

  bool is_bundle() const;
  py::object serialize_class_id() const;
  py::object deserialize_class_id(const py::handle& x) const;
  py::object from_id(const py::handle& id) const;
  py::object get_field(const py::handle& data, const py::handle& key, bool required) const;
  BTrait* find_trait(const py::handle& name) const;

  bool instance_exists(const TID& tid) const;
  static bool instance_in_cache(const TID& tid);

  BUiClass& bui_class();

  // Store access.
  py::object load(const py::object& id, bool reload);
  py::object load_data(const py::object& id) const;
  bool instance_in_store(const TID& tid) const;

 private:
  // A flag computed once from the record on first use.
  struct LazyFlag {
    using Compute = bool (BTraitableClass::*)() const;
    explicit LazyFlag(Compute f) noexcept : compute(f) {}
    bool get(const BTraitableClass& owner) const {
      // value and computed are mutable, so a const owner can still store the first result. The
      // flag is never cleared, so a later change in what the compute function reads does not reach
      // callers.
      if (!computed) {
        value = (owner.*compute)();
        computed = true;
      }
      return value;
    }
    mutable bool value = false;
    mutable bool computed = false;
    Compute compute;
  };

  py::object m_py_class;
  py::object m_from_id;
  py::str m_name;
  std::string m_cpp_name;
  py::dict m_trait_dir;
  bool m_custom_collection = false;
  bool m_embeddable = false;
  bool m_default_cache = false;
  std::shared_ptr<BUiClass> m_ui;  // copies share the UI record
  // The initialiser binds each flag to its getter. Both flags start uncomputed, so nothing runs
  // during construction.
  LazyFlag m_storable{&BTraitableClass::is_storable_get};
  LazyFlag m_id_endogenous{&BTraitableClass::is_id_endogenous_get};
};

}  // namespace vorn
