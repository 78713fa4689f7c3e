// The native part of every traitable object: its identity, its origin cache and the entry points
// through which values are read, set, invalidated, converted, verified and serialized.
#pragma once

#include <vorn/common.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/tid.hpp>
#include <vorn/trait.hpp>  // complete for the inline forwards (a BTrait is no py::handle)

#include <string>

namespace vorn {

class BTraitableClass;
class BTraitableProcessor;
class BUiClass;
class ObjectCache;
class XCache;

class BTraitable {
 public:
  BTraitable(const BTraitableClass& cls, py::object id);
  BTraitable(const BTraitable& other);
  BTraitable& operator=(const BTraitable& other);
  virtual ~BTraitable();

  // Fills trait values from a record (a Python subclass may override it).
  virtual void deserialize_traits(const py::dict& data);

  // ---- identity ----
  const TID& tid() const noexcept { return m_tid; }
  const BTraitableClass* my_class() const noexcept { return m_tid.cls(); }
  py::str class_name() const;
  py::object id() const { return m_tid.id(); }
  py::str id_value() const;
  py::object custom_coll_name() const { return m_tid.coll_name(); }
  void set_id_value(const py::object& value) {
    m_tid.set_id_value(value);
    forget_object_caches();
  }
  BUiClass& bui_class();

  // ---- origin cache ----
  XCache* origin_cache() const;  // the runtime error when not reachable from this thread
  XCache* find_origin_cache_quietly() const noexcept;
  XCache* set_origin_cache(XCache* cache) noexcept;
  bool origin_cache_is(const XCache* cache) const noexcept;
  XCache* origin_pointer() const noexcept { return m_origin; }
  std::uint64_t origin_generation() const noexcept { return m_origin_generation; }
  LazyLoad lazy_load_flags() const;
  void set_lazy_load_flags(LazyLoad flags);
  void clear_lazy_load_flags(LazyLoad flags);

  // ---- value access ----
  BTrait& check_trait(const py::handle& name) const;
  // Each operation is written once, on the trait with an optional view of the argument tuple of a
  // value read with arguments (null: the value without arguments); the other forms forward to it.
  // A form by name resolves the trait first (TypeError for a name that is no trait).
  py::object get_value(const BTrait& trait, const py::tuple* args);
  py::object get_value(const BTrait& trait) { return get_value(trait, nullptr); }
  py::object get_value(const BTrait& trait, const py::tuple& args) { return get_value(trait, &args); }
  py::object get_value(const py::handle& name) { return get_value(check_trait(name), nullptr); }
  py::object get_value(const py::handle& name, const py::tuple& args) { return get_value(check_trait(name), &args); }
  py::object set_value(const BTrait& trait, const py::object& value, const py::tuple* args);
  py::object set_value(const BTrait& trait, const py::object& value) { return set_value(trait, value, nullptr); }
  py::object set_value(const BTrait& trait, const py::object& value, const py::tuple& args) {
    return set_value(trait, value, &args);
  }
  py::object set_value(const py::handle& name, const py::object& value) {
    return set_value(check_trait(name), value, nullptr);
  }
  py::object set_value(const py::handle& name, const py::object& value, const py::tuple& args) {
    return set_value(check_trait(name), value, &args);
  }
  py::object raw_set_value(const BTrait& trait, const py::object& value, const py::tuple* args);
  py::object raw_set_value(const BTrait& trait, const py::object& value) {
    return raw_set_value(trait, value, nullptr);
  }
  py::object raw_set_value(const BTrait& trait, const py::object& value, const py::tuple& args) {
    return raw_set_value(trait, value, &args);
  }
  py::object raw_set_value(const py::handle& name, const py::object& value) {
    return raw_set_value(check_trait(name), value, nullptr);
  }
  py::object raw_set_value(const py::handle& name, const py::object& value, const py::tuple& args) {
    return raw_set_value(check_trait(name), value, &args);
  }
  void invalidate_value(const BTrait& trait, const py::tuple* args);
  void invalidate_value(const BTrait& trait) { invalidate_value(trait, nullptr); }
  void invalidate_value(const BTrait& trait, const py::tuple& args) { invalidate_value(trait, &args); }
  void invalidate_value(const py::handle& name) { invalidate_value(check_trait(name), nullptr); }
  void invalidate_value(const py::handle& name, const py::tuple& args) { invalidate_value(check_trait(name), &args); }
  bool is_valid(const py::handle& name) const;
  bool is_valid(const BTrait& trait) const;
  bool is_set(const BTrait& trait) const;

  py::object get_choices(const BTrait& trait);
  py::object get_style_sheet(const BTrait& trait);
  py::object from_any(const BTrait& trait, const py::object& value) const;
  py::object value_to_str(const BTrait& trait);

  // ---- lifecycle ----
  void initialize(const py::dict& trait_values, bool replace, bool update);
  py::object share(bool accept_existing);
  bool accept_existing(const py::dict& trait_values);
  bool id_exists();
  py::dict id_trait_values(const py::dict& kwargs);
  py::object morph(const py::dict& kwargs);
  py::object set_values(const py::dict& trait_values, bool ignore_unknown);
  py::str endogenous_id();
  static py::str exogenous_id();

  // ---- verification ----
  py::object verify();
  py::object verify_trait(const BTrait& trait);
  py::object verify_trait_value(const BTrait& trait, const py::object& value);

  // ---- bulk calculation ----
  static py::list calc_values(const py::list& objects, const py::str& name);
  static py::list calc_values_with_args(const py::list& objects, const py::str& name, const py::tuple& args);
  static py::object calc_and_aggregate(const py::list& objects, const py::str& name, const py::object& aggregator);
  static py::object calc_and_aggregate_with_args(const py::list& objects, const py::str& name,
                                                 const py::object& aggregator, const py::tuple& args);

  // ---- object records ----
  py::object serialize_object(SaveRefs save_refs);
  py::object serialize_nx(bool embed);
  py::dict serialize_traits();
  py::list serialize_id_traits();
  static py::dict deserialize_id_traits(const BTraitableClass& cls, const py::object& value);
  static py::object deserialize_nx(const BTraitableClass& cls, const py::dict& data);
  static py::object deserialize_object(const BTraitableClass* cls, const py::object& collection_name,
                                       const py::dict& data, bool reload);

  // ---- store ----
  py::object lazy_load_if_needed();
  py::object _reload(bool rev_only);
  bool reload();
  py::object get_revision();
  void set_revision(const py::object& rev);

  // The runtime error of this object: "{class}/{id}: object {message}:\n{stack trace}".
  KernelError runtime_error(const std::string& message) const;

  // The Python object of this traitable (the wrapper that owns it).
  py::object py_self() const;

 private:
  bool origin_reachable_from(const BTraitableProcessor& p) const noexcept;

  TID m_tid;
  XCache* m_origin = nullptr;
  std::uint64_t m_origin_generation = 0;
  mutable PyObject* m_py_self = nullptr;  // borrowed: the wrapper that owns this object

 public:
  // The object cache last used for this object in one cache, remembered with that cache's
  // generation and epoch (bumped whenever an object cache is removed or moved) and with the
  // object's own entry in its origin cache, whose lazy-load flags are read on every use.
  struct ObjectCacheMemo {
    const XCache* cache = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    ObjectCache* object_cache = nullptr;
    std::uint64_t origin_epoch = 0;
    ObjectCache* origin_object_cache = nullptr;  // null for a temporary object (it has no flags)
  };
  const ObjectCacheMemo& object_cache_memo() const noexcept { return m_memo; }
  void remember_object_caches(const ObjectCacheMemo& memo) const noexcept { m_memo = memo; }
  void forget_object_caches() const noexcept { m_memo = ObjectCacheMemo{}; }

 private:
  mutable ObjectCacheMemo m_memo;
};

}  // namespace vorn
