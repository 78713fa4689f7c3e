// Store access and lazy loading: the kernel decides when the class's load_data and
// exists_in_store hooks are called.
#include "serialization/store_detail.hpp"

#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>
#include "engine/detail/trait_processor.hpp"

#include <fmt/format.h>

namespace vorn {

namespace {

// Interned once and never released (it must not be released after the interpreter finalises).
const py::str& rev_key() {
  static const py::str* key = new py::str("_rev");
  return *key;
}

std::string type_name(const py::handle& o) { return Py_TYPE(o.ptr())->tp_name; }

}  // namespace

py::dict as_record(const BTraitableClass& cls, const py::object& data) {
  if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::dict>(data);
  PyObject* record = PyDict_New();
  if (record == nullptr) throw py::error_already_set();
  py::dict out = py::reinterpret_steal<py::dict>(record);
  // What dict(data) accepts: an object with keys(), or a sequence of key-value pairs.
  const bool mapping = PyObject_HasAttrString(data.ptr(), "keys");
  if ((mapping ? PyDict_Merge(record, data.ptr(), 1) : PyDict_MergeFromSeq2(record, data.ptr(), 1)) == 0) return out;
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  throw type_error(
      fmt::format("{} - a stored record must be a dict, but load_data returned a {}", cls.cpp_name(), type_name(data)));
}

py::object record_revision(const BTraitableClass& cls, const py::dict& record) {
  py::object rev = cls.get_field(record, rev_key(), true);
  if (PyLong_Check(rev.ptr()) && !PyBool_Check(rev.ptr())) return rev;
  throw type_error(fmt::format("{} - {} field must be an int, but found a {}", cls.cpp_name(), "_rev", type_name(rev)));
}

void forget_failed_load(const BTraitable& obj, XCache* applied_in, LazyLoad flags) noexcept {
  try {
    XCache* origin = obj.origin_cache();
    if (applied_in != nullptr && applied_in != origin) applied_in->remove_object_cache(obj.tid(), true);
    origin->remove_object_cache(obj.tid(), true);
    origin->set_lazy_load_flags(obj.tid(), flags);
  } catch (py::error_already_set&) {
    // the load's own error is the one to report
  } catch (std::exception&) {
  }
}

// ---- BTraitableClass ----------------------------------------------------------------------------

py::object BTraitableClass::load_data(const py::object& id) const { return m_py_class.attr("load_data")(id); }

bool BTraitableClass::instance_in_store(const TID& tid) const {
  if (!may_exist_in_store() || !tid.is_valid()) return false;
  return py::cast<bool>(m_py_class.attr("exists_in_store")(tid.id_ref()));
}

py::object BTraitableClass::load(const py::object& id, bool reload) {
  if (!may_exist_in_store() || !TID::is_valid(id)) return py::none();
  py::object data = load_data(id);
  if (data.is_none()) return py::none();
  return BTraitable::deserialize_object(this, id.attr("collection_name"), as_record(*this, data), reload);
}

// ---- BTraitable ----------------------------------------------------------------------------

py::object BTraitable::lazy_load_if_needed() {
  XCache* origin = origin_cache();
  const LazyLoad flags = origin->lazy_load_flags(m_tid);
  if (!any(flags & XCache::LOAD_REQUIRED)) return py::none();
  if (any(flags & XCache::MUST_EXIST_IN_STORE) && !my_class()->is_storable()) {
    throw runtime_error("is an invalid lazy reference to non-storable that does not exist in memory");
  }
  TemporaryProcessorScope scope(origin, loading_mode(flags));
  origin->clear_lazy_load_flags(m_tid, flags);  // a load never starts again from inside itself
  const bool rev_only = any(flags & XCache::LOAD_REV_ONLY);
  py::object record;
  try {
    record = _reload(rev_only);
  } catch (...) {
    // Not loaded: the object stays marked (a revision-only load keeps the object's own values).
    if (rev_only) {
      origin->set_lazy_load_flags(m_tid, flags);
    } else {
      forget_failed_load(*this, nullptr, flags);
    }
    throw;
  }
  if (record.is_none() && any(flags & XCache::MUST_EXIST_IN_STORE)) {
    // A dangling reference stays one: every use reports it, none reads default values.
    origin->set_lazy_load_flags(m_tid, flags);
    throw runtime_error("reference not found in store");
  }
  if (any(flags & LazyLoad::DEBUG)) origin->set_lazy_load_flags(m_tid, LazyLoad::DEBUG);
  return record;
}

py::object BTraitable::_reload(bool rev_only) {
  const BTraitableClass& cls = *my_class();
  if (!cls.may_exist_in_store() || !m_tid.is_valid()) return py::none();
  XCache* origin = origin_cache();
  const bool lazy = any(origin->lazy_load_flags(m_tid) & XCache::LOAD_REQUIRED);
  py::object data = lazy ? lazy_load_if_needed() : cls.load_data(m_tid.id());
  if (data.is_none()) return py::none();
  py::dict record = as_record(cls, data);
  if (rev_only) {
    // A new record holding only the revision: the store's own record is never changed.
    py::object rev = record_revision(cls, record);
    record = py::dict();
    record[rev_key()] = rev;
  }
  if (lazy && origin_cache_is(ThreadContext::current_context().current_cache())) return record;
  py::object rev = record_revision(cls, record);
  // A revision-only load keeps the object's own values: applying the one-key record would reset
  // every trait it does not name.
  if (!rev_only) deserialize_traits(record);
  set_revision(rev);
  return record;
}

py::object BTraitable::get_revision() {
  BTrait* trait = my_class()->find_trait(rev_key());
  if (trait == nullptr) return py::int_(0);
  return trait->checked_proc().get_value_off_graph(BTraitableProcessor::current(), *this, *trait, nullptr);
}

void BTraitable::set_revision(const py::object& rev) {
  BTrait* trait = my_class()->find_trait(rev_key());
  if (trait == nullptr) return;
  BTraitableProcessor::current().set_trait_value(*this, *trait, rev);
}

}  // namespace vorn
