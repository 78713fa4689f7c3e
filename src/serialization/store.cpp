// Store access and lazy loading: the kernel decides when the class's load_data and
// exists_in_store hooks are called.
#include <vorn/cache.hpp>
#include <vorn/linkage.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/trait_processor.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

namespace vorn {

namespace {

// Interned once and never released (it must not be released after the interpreter finalises).
const py::str& rev_key() {
  static const py::str* key = new py::str("_rev");
  return *key;
}

py::dict as_record(const py::object& data) {
  if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::dict>(data);
  return py::dict(data);
}

}  // namespace

// ---- BTraitableClass ----------------------------------------------------------------------------

py::object BTraitableClass::load_data(const py::object& id) const { return m_py_class.attr("load_data")(id); }

bool BTraitableClass::instance_in_store(const TID& tid) const {
  if (!may_exist_in_store() || !tid.is_valid()) return false;
  return py::cast<bool>(m_py_class.attr("exists_in_store")(tid.id_ref()));
}

// ---- BTraitable ----------------------------------------------------------------------------

py::object BTraitable::lazy_load_if_needed() {
  XCache* origin = origin_cache();
  const std::uint32_t flags = origin->lazy_load_flags(m_tid);
  if (!(flags & XCache::LOAD_REQUIRED)) return py::none();
  if ((flags & XCache::MUST_EXIST_IN_STORE) && !my_class()->is_storable()) {
    throw runtime_error("is an invalid lazy reference to non-storable that does not exist in memory");
  }
  TemporaryProcessorScope scope(origin, flags & (BTraitableProcessor::DEBUG | BTraitableProcessor::CONVERT_VALUES));
  origin->clear_lazy_load_flags(m_tid, flags);  // a load never starts again from inside itself
  py::object record = _reload((flags & XCache::LOAD_REV_ONLY) != 0);
  if (flags & BTraitableProcessor::DEBUG) origin->set_lazy_load_flags(m_tid, BTraitableProcessor::DEBUG);
  if (record.is_none() && (flags & XCache::MUST_EXIST_IN_STORE)) throw runtime_error("reference not found in store");
  return record;
}

py::object BTraitable::_reload(bool rev_only) {
  const BTraitableClass& cls = *my_class();
  if (!cls.may_exist_in_store() || !m_tid.is_valid()) return py::none();
  XCache* origin = origin_cache();
  const bool lazy = (origin->lazy_load_flags(m_tid) & XCache::LOAD_REQUIRED) != 0;
  py::object data = lazy ? lazy_load_if_needed() : cls.load_data(m_tid.id());
  if (data.is_none()) return py::none();
  py::dict record = as_record(data);
  if (rev_only) {
    // A new record holding only the revision: the store's own record is never changed.
    py::object rev = cls.get_field(record, rev_key(), true);
    record = py::dict();
    record[rev_key()] = rev;
  }
  if (lazy && origin_cache_is(ThreadContext::current_context().current_cache())) return record;
  set_revision(cls.get_field(record, rev_key(), true));
  // A revision-only load keeps the object's own values: applying the one-key record would reset
  // every trait it does not name.
  if (!rev_only) deserialize_traits(record);
  return record;
}

py::object BTraitable::get_revision() {
  BTrait* trait = my_class()->find_trait(rev_key());
  if (trait == nullptr) return py::int_(0);
  return trait->checked_proc().get_value_off_graph(BTraitableProcessor::current(), *this, *trait);
}

void BTraitable::set_revision(const py::object& rev) {
  BTrait* trait = my_class()->find_trait(rev_key());
  if (trait == nullptr) return;
  BTraitableProcessor::current().set_trait_value(*this, *trait, rev);
}

}  // namespace vorn
