// Object records: serializing traitable objects and their references, and reading them back.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include "linkage/detail/hash_map.hpp"
#include "linkage/detail/scope_exit.hpp"
#include "serialization/nucleus_detail.hpp"
#include "serialization/store_detail.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace vorn {

namespace {

// Interned record keys; never released (they must outlive nothing but the interpreter).
const py::str& key(const char* text) {
  // The key text is turned into a std::string on every call. The first call with a given text
  // creates its py::str, and later calls return the stored one.
  static auto* keys = new HashMap<std::string, py::str>();
  auto it = keys->find(text);
  if (it == keys->end()) it = keys->emplace(text, py::str(text)).first;
  return it->second;
}

// Conversion to std::string throws if str() fails.
std::string str_of(const py::handle& o) { return py::str(o).cast<std::string>(); }

// serialize_traits skips traits carrying any of these flags. TS traits still count toward its
// check for "no storable traits".
constexpr std::uint64_t kNotStored =
    TraitFlags::RESERVED | TraitFlags::RUNTIME | TraitFlags::TS_TIME | TraitFlags::TS_USER;

// The class a record names under "_cls": a traitable class, whose metadata is used from then on.
const BTraitableClass& record_class(const BTraitableClass& bclass, const py::object& class_id) {
  // The id is resolved through the caller's class. The result's s_bclass must then be traitable
  // metadata, and a missing attribute reads as None, which fails that check.
  py::object cls = bclass.deserialize_class_id(class_id);
  py::object meta = py::getattr(cls, "s_bclass", py::none());
  if (!py::isinstance<BTraitableClass>(meta) || meta.cast<const BTraitableClass*>() == nullptr) {
    throw type_error(
        fmt::format("{} - the record's class {} is not a traitable class", bclass.cpp_name(), str_of(class_id)));
  }
  // The caller replaces its class with this one, so a record can load as a different traitable
  // class than the one requested.
  return meta.cast<const BTraitableClass&>();
}

// Whether a referenced object is new to the store, as NEW_ONLY saves decide it. A reference read
// from the store (marked to be loaded and to exist there) is not; an object made here and not used
// since (marked to be loaded, as its identity may be stored already) is new unless the store has
// it; any other object is new while its revision is 0.
bool never_stored(BTraitable& obj) {
  // MUST_EXIST needs all of its bits set (==), while LOAD_REQUIRED needs any of its bits (any).
  const LazyLoad flags = obj.lazy_load_flags();
  if ((flags & XCache::LOAD_REQUIRED_MUST_EXIST) == XCache::LOAD_REQUIRED_MUST_EXIST) return false;
  if (any(flags & XCache::LOAD_REQUIRED)) return !obj.my_class()->instance_in_store(obj.tid());
  return obj.get_revision().cast<long long>() == 0;
}

// A temporary object has no identity yet: its record or a reference to it would name "None".
void throw_if_temporary(const BTraitable& obj) {
  if (obj.tid().is_valid()) return;
  throw value_error(
      fmt::format("{} - a temporary object (no identity value yet) cannot be stored", obj.my_class()->cpp_name()));
}

}  // namespace

// ---- identities in records ----------------------------------------------------------------------------

void TID::serialize_id(py::dict& data) const {
  // _coll is written only when the identity has a collection, and deserialize_id reads a missing
  // _coll back as None.
  data[key("_id")] = m_id.attr("value");
  py::object coll = m_id.attr("collection_name");
  if (!coll.is_none()) data[key("_coll")] = coll;
}

py::object TID::deserialize_id(const py::dict& data, bool required) {
  // dict_get returns the xnone sentinel for an absent key, which keeps "absent" distinct from a
  // stored None.
  py::object id = PyLinkage::dict_get(data, key("_id"));
  if (id.ptr() == PyLinkage::xnone_ptr()) {
    if (!required) return py::none();
    throw value_error(fmt::format("Corrupted record - missing {} field\n{}", "_id", str_of(data)));
  }
  // A stored None passes the missing-field check above but fails here.
  if (!PyUnicode_Check(id.ptr())) {
    throw type_error(
        fmt::format("Expected a string ID value, but found a {}", str_of(PyLinkage::type(id).attr("__name__"))));
  }
  py::object coll = PyLinkage::dict_get(data, key("_coll"));
  if (coll.ptr() == PyLinkage::xnone_ptr()) coll = py::none();
  return PyLinkage::traitable_id(id, coll);
}

// ---- serialization ----------------------------------------------------------------------------

py::dict BTraitable::serialize_traits() {
  // Traits are walked in trait_dir order, with values taken through the processor. None means
  // undefined and throws. The xnone sentinel is stored as None, and any other value goes through
  // the trait's serializer.
  const BTraitableClass& cls = *my_class();
  BTraitableProcessor& p = BTraitableProcessor::current();
  py::dict out;
  bool time_stamped = false;
  for (auto [name, item] : cls.trait_dir()) {
    const BTrait& t = item.cast<const BTrait&>();
    if (t.flags_on(TraitFlags::TS)) time_stamped = true;
    if (t.flags_on(kNotStored)) continue;
    py::object value = p.get_value(*this, t);
    if (value.is_none()) {
      throw value_error(fmt::format("{}.{} - undefined value", cls.cpp_name(), t.cpp_name()));
    }
    out[name] = value.ptr() == PyLinkage::xnone_ptr() ? py::none() : t.wrapper_f_serialize(cls, value);
  }
  // A class whose every trait is time-stamped may yield an empty dict without error.
  if (out.empty() && !time_stamped) {
    throw value_error(fmt::format("{}/{} - no storable traits found", cls.cpp_name(), id_value().cast<std::string>()));
  }
  return out;
}

// Values keep trait_dir order, and deserialize_id_traits matches list positions against the same
// order.
py::list BTraitable::serialize_id_traits() {
  const BTraitableClass& cls = *my_class();
  BTraitableProcessor& p = BTraitableProcessor::current();
  py::list out;
  for (auto item : cls.trait_dir()) {
    const BTrait& t = item.second.cast<const BTrait&>();
    if (!t.flags_on(TraitFlags::ID)) continue;
    py::object value = p.get_value(*this, t);
    if (value.is_none()) {
      throw value_error(fmt::format("{}.{} - undefined ID trait value", cls.cpp_name(), t.cpp_name()));
    }
    out.append(t.wrapper_f_serialize(cls, value));
  }
  return out;
}

// Returns None when an object that was never loaded already exists in the store, so there is
// nothing to write. Otherwise the load flags are cleared so later reads of this object do not
// trigger a load.
py::object BTraitable::serialize_object(SaveRefs save_refs) {
  const BTraitableClass& cls = *my_class();
  throw_if_temporary(*this);
  if (any(lazy_load_flags() & XCache::LOAD_REQUIRED)) {
    if (cls.instance_in_store(m_tid)) return py::none();  // never loaded and already stored
    clear_lazy_load_flags(XCache::LOAD_REQUIRED);
  }
  py::dict record;
  record[key("_id")] = id_value();
  record[key("_rev")] = get_revision();
  py::object class_id = cls.serialize_class_id();
  // Traits are merged after these keys, so a trait of the same name would replace them.
  if (!class_id.is_none()) record[key("_cls")] = class_id;

  ThreadContext& ctx = ThreadContext::current_context();
  // The previous flags are captured by value. They are restored only if this call set them, and on
  // any exit, exceptions included. ids_in_progress is then emptied entirely, not just of this
  // object's id.
  ScopeExit restore([&ctx, flags = ctx.serialization_flags, active = any(save_refs)] {
    if (!active) return;
    ctx.serialization_flags = flags;
    ctx.ids_in_progress.clear();
  });
  if (any(save_refs)) {
    ctx.serialization_flags = static_cast<int>(bits(save_refs));
    // Marking this object in progress keeps serialize_nx from saving it again through a reference
    // that leads back to it.
    ctx.ids_in_progress.insert(m_tid);
  }
  py::dict traits = serialize_traits();
  if (PyDict_Update(record.ptr(), traits.ptr()) < 0) throw py::error_already_set();
  return record;
}

// Three paths. An embeddable class writes its traits inline, with cycle checks. A storable class
// writes its identity and may save the referenced object, as set by serialize_object. A
// non-storable class with endogenous identity writes its ID trait values under _id.
py::object BTraitable::serialize_nx(bool embed) {
  const BTraitableClass& cls = *my_class();
  ThreadContext& ctx = ThreadContext::current_context();
  if (cls.is_embeddable()) {
    // The in-progress set is shared with reference saving. Finding this id already there means the
    // object is nested inside itself.
    if (!ctx.ids_in_progress.insert(m_tid).second) {
      throw value_error(
          fmt::format("{}/{} - circular embedded serialization", cls.cpp_name(), id_value().cast<std::string>()));
    }
    // The id is erased on every exit, so sibling fields may embed the same object again.
    ScopeExit erase([&ctx, this] { ctx.ids_in_progress.erase(m_tid); });
    nucleus::RecursionGuard guard(" while serializing embedded objects");
    return serialize_traits();
  }
  if (embed) {
    throw type_error(
        fmt::format("{}/{} - embedded instance must be 'embeddable'", cls.cpp_name(), id_value().cast<std::string>()));
  }
  py::dict data;
  m_tid.serialize_id(data);
  if (cls.is_storable()) {
    throw_if_temporary(*this);
    const auto mode = static_cast<SaveRefs>(ctx.serialization_flags);
    // With NEW_ONLY, a referenced object at revision 0 with no load flags is saved, while one at
    // revision 3 is only referenced. ALL saves each reference.
    const bool save = any(mode & SaveRefs::ALL) || (any(mode & SaveRefs::NEW_ONLY) && never_stored(*this));
    // Because the insert fails for ids already handled, each referenced object is saved at most
    // once per top-level serialize_object call.
    if (!save || !ctx.ids_in_progress.insert(m_tid).second) return data;
    py::object referenced = cls.from_id(m_tid.traitable_id());
    // The Python save method is called with 0. Its result must be truthy, and error() supplies the
    // message on failure.
    py::object result = referenced.attr("save")(0);
    if (!py::cast<bool>(result)) {
      throw value_error(fmt::format("{}/{} - failed to save referenced object: {}", cls.cpp_name(),
                                    id_value().cast<std::string>(), str_of(result.attr("error")())));
    }
    return data;
  }
  if (!cls.is_id_endogenous()) {
    throw type_error(fmt::format("{}/{} - cannot serialize a non-storable exogenous reference", cls.cpp_name(),
                                 id_value().cast<std::string>()));
  }
  // Here _id holds a list rather than a string. deserialize_nx tells the two forms apart by the
  // class flags, not by the value.
  data[key("_id")] = serialize_id_traits();
  return data;
}

// ---- deserialization ----------------------------------------------------------------------------

void BTraitable::deserialize_traits(const py::dict& data) {
  const BTraitableClass& cls = *my_class();
  BTraitableProcessor& p = BTraitableProcessor::current();
  XCache* cache = p.cache();
  constexpr NodeState kSetState = NodeState::VALID | NodeState::SET;
  // Every stored value is read back before any is applied, so that a record holding a value
  // that cannot be read leaves the object as it was. A null value resets its trait.
  std::vector<std::pair<const BTrait*, py::object>> values;
  values.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(cls.trait_dir().ptr())));
  for (auto [name, item] : cls.trait_dir()) {
    const BTrait& t = item.cast<const BTrait&>();
    if (t.flags_on(TraitFlags::RESERVED | TraitFlags::RUNTIME)) continue;
    // With no cache there are no nodes, so no trait is skipped as already valid or set.
    BasicNode* node = cache ? cache->find_node(m_tid, &t) : nullptr;
    // An EVAL_ONCE trait that is already valid keeps its value.
    if (t.flags_on(TraitFlags::EVAL_ONCE) && node && node->is_valid()) continue;
    const NodeState masked = node ? node->state() & ~(NodeState::IMPORTED | NodeState::GETTER_GUARD) : NodeState::NONE;
    // An ID trait that was explicitly set (VALID|SET, ignoring IMPORTED and GETTER_GUARD) is kept,
    // so a record cannot change a loaded object's identity.
    if (t.flags_on(TraitFlags::ID) && node && masked == kSetState) continue;
    py::object stored = PyLinkage::dict_get(data, name);
    // A trait missing from the record is invalidated, not left as it was.
    if (stored.ptr() == PyLinkage::xnone_ptr()) {
      values.emplace_back(&t, py::object());
      continue;
    }
    values.emplace_back(&t, stored.is_none() ? PyLinkage::XNone() : t.wrapper_f_deserialize(cls, stored));
  }
  for (auto& [t, value] : values) {
    if (!value) {
      p.invalidate_value(*this, *t);
      continue;
    }
    py::object rc = p.set_trait_value(*this, *t, value);
    // A failed set stops the loop; traits set earlier keep their new values.
    if (!BRC::truth(rc)) throw value_error(str_of(rc.attr("error")()));
  }
}

// Matching is by position among ID traits. For two ID traits and a list of three items, i ends at
// 2 against size 3 and throws; a list of one fills the first trait, then throws as well.
py::dict BTraitable::deserialize_id_traits(const BTraitableClass& cls, const py::object& value) {
  if (!PyList_Check(value.ptr())) {
    throw type_error(fmt::format("{} - expected a list of serialized ID trait values, but found {}", cls.cpp_name(),
                                 str_of(PyLinkage::type(value).attr("__name__"))));
  }
  py::list items = py::reinterpret_borrow<py::list>(value);
  py::dict kw;
  std::size_t i = 0;
  for (auto [name, item] : cls.trait_dir()) {
    const BTrait& t = item.cast<const BTrait&>();
    if (!t.flags_on(TraitFlags::ID)) continue;
    if (i < items.size()) kw[name] = t.wrapper_f_deserialize(cls, items[i]);
    ++i;
  }
  if (i != items.size()) {
    throw value_error(fmt::format("{} - mismatching number of id traits. expected {}, but found {}", cls.cpp_name(), i,
                                  items.size()));
  }
  return kw;
}

py::object BTraitable::deserialize_nx(const BTraitableClass& cls, const py::dict& data) {
  py::object id = PyLinkage::dict_get(data, key("_id"));
  // The object is built from ID trait keywords. A missing _id arrives as the xnone sentinel, which
  // fails the list check.
  if (!cls.is_storable() && cls.is_id_endogenous()) return cls.py_class()(**deserialize_id_traits(cls, id));
  py::object identity = TID::deserialize_id(data, false);
  // A record without an identity is an embedded object: a new instance is filled from the whole
  // record.
  if (identity.is_none()) {
    py::object obj = cls.py_class()();
    obj.attr("deserialize_traits")(data);
    return obj;
  }
  py::object obj = cls.from_id(identity);
  BTraitable& native = obj.cast<BTraitable&>();
  // With the DEBUG flag set, the object is loaded at once instead of on first use.
  if (any(native.lazy_load_flags() & LazyLoad::DEBUG)) {
    native.set_lazy_load_flags(XCache::LOAD_REQUIRED);
    native.lazy_load_if_needed();
  }
  return obj;
}

py::object BTraitable::deserialize_object(const BTraitableClass* bclass, const py::object& collection_name,
                                          const py::dict& data, bool reload) {
  if (bclass == nullptr) throw vorn::runtime_error("BTraitable class is required!");
  py::object class_id = bclass->get_field(data, key("_cls"), false);
  if (!class_id.is_none()) bclass = &record_class(*bclass, class_id);
  // The _id check uses the class chosen by _cls, if the record has one.
  py::object id = bclass->get_field(data, key("_id"), true);
  if (!PyUnicode_Check(id.ptr())) {
    throw type_error(fmt::format("{} - expected a string {} field, but found a {}", bclass->cpp_name(), "_id",
                                 Py_TYPE(id.ptr())->tp_name));
  }
  // The caller's collection_name is used, not any _coll in the record.
  py::object identity = PyLinkage::traitable_id(id, collection_name);
  BTraitableProcessor& p = BTraitableProcessor::current();
  if (!reload) {
    TID tid(bclass, identity);
    XCache* cache = bclass->is_default_cache() ? p.default_cache() : p.cache();
    // Without reload, an object already cached is returned as is, and the record is ignored.
    if (cache && cache->find_object_cache(tid)) return bclass->from_id(identity);
  }
  py::object rev = record_revision(*bclass, data);
  py::object obj = bclass->from_id(identity);
  BTraitable& native = obj.cast<BTraitable&>();
  const LazyLoad before = native.lazy_load_flags();
  // The MUST_EXIST bits are cleared before traits are applied. before keeps them so a failure can
  // be undone.
  native.clear_lazy_load_flags(XCache::LOAD_REQUIRED_MUST_EXIST);
  try {
    native.deserialize_traits(data);
    native.set_revision(rev);
  } catch (...) {
    // A never-loaded object stays unloaded rather than half-loaded.
    XCache* applied_in = bclass->is_default_cache() ? p.default_cache() : p.cache();
    // Only an object that needed loading before this call is reverted, in the cache it belongs to.
    if (any(before & XCache::LOAD_REQUIRED)) forget_failed_load(native, applied_in, before);
    throw;
  }
  return obj;
}

}  // namespace vorn
