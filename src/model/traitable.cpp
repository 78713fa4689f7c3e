// BTraitable: construction, origin cache, identity accessors and the value-access entry points.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/linkage.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

namespace {
// Every entry point below calls this at call time, so each one acts on whichever processor is
// current then, not on the one current when the object was built.
BTraitableProcessor& proc() { return BTraitableProcessor::current(); }
}  // namespace

// ---- lifetime ----------------------------------------------------------------------------

BTraitable::BTraitable(const BTraitableClass& cls, py::object id) : m_tid(&cls, std::move(id)) {
  // A class marked for the default cache always takes the processor's default cache; any other
  // class takes the processor's current cache.
  BTraitableProcessor& p = proc();
  XCache* chosen = cls.is_default_cache() ? p.default_cache() : p.cache();
  // The origin is recorded before the early returns, so an object with an invalid TID or without a
  // cache still gets a consistent origin and generation.
  set_origin_cache(chosen);
  // Without a valid TID the object has no store identity and never gets a lazy-load entry.
  if (chosen == nullptr || !m_tid.is_valid()) return;
  // If some cache already has an origin for this TID, the object adopts that cache, and the cache
  // entry keeps its existing load state.
  if (XCache* found = chosen->find_origin_cache(m_tid)) {
    set_origin_cache(found);
    return;
  }
  // A reference to an object expected in the store: load it on first use.
  chosen->set_lazy_load_flags(m_tid,
                              XCache::LOAD_REQUIRED_MUST_EXIST | recorded_mode(p.flags() & BTraitableProcessor::DEBUG));
}

// Only the TID, origin and generation are copied; m_py_self is left at its default, so the copy
// gets its own Python wrapper.
BTraitable::BTraitable(const BTraitable& other)
    : m_tid(other.m_tid), m_origin(other.m_origin), m_origin_generation(other.m_origin_generation) {}

BTraitable& BTraitable::operator=(const BTraitable& other) {
  m_tid = other.m_tid;
  m_origin = other.m_origin;
  m_origin_generation = other.m_origin_generation;
  return *this;
}

// A destructor must not throw, so every failure here is either reported as unraisable or dropped.
BTraitable::~BTraitable() {
  if (!Py_IsInitialized()) return;  // the TID leaves its identity object alone then
  py::error_scope keep_error;       // destruction may run while an exception is pending
  try {
    // Only objects without a valid TID own an address-keyed temporary entry; objects with an
    // identity leave their cache entries alone.
    if (m_tid.is_valid()) return;
    // The temporary entry is keyed by this object's address and belongs to it alone: it goes
    // whenever the origin cache still exists, reachable from this thread or not (a later object
    // at the same address must never find it).
    if (XCache::is_alive(m_origin) && m_origin->generation() == m_origin_generation) {
      // The generation check keeps a newer cache at a reused address from losing an entry that
      // belongs to some other object.
      m_origin->remove_temp_object_cache(m_tid);
    }
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("vorn: releasing a temporary object");
  } catch (...) {
  }
}

// ---- identity ----------------------------------------------------------------------------

py::str BTraitable::class_name() const { return my_class()->name(); }

// A str id is returned as it is, and any other id goes through str(): an id of 42 gives "42".
py::str BTraitable::id_value() const {
  py::object v = m_tid.id_value();
  return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v);
}

py::object BTraitable::py_self() const { return owning_wrapper(this, m_py_self); }

// The message reads "<class>/<id>: object <message>:" followed by the stack trace, so a message of
// "bad" on Trade T1 begins with "Trade/T1: object bad:".
KernelError BTraitable::runtime_error(const std::string& message) const {
  std::string trace = stack_trace_text();
  return vorn::runtime_error(
      fmt::format("{}/{}: object {}:\n{}", my_class()->cpp_name(), id_value().cast<std::string>(), message, trace));
}

// ---- origin cache ----------------------------------------------------------------------------

XCache* BTraitable::set_origin_cache(XCache* cache) noexcept {
  // Per-object cache pointers taken from the previous origin are dropped first, so no lookup can
  // reach the old cache through them.
  forget_object_caches();
  m_origin = cache;
  // With no cache the generation is 0; no cache pointer can equal a null origin, because
  // origin_cache_is rejects null.
  m_origin_generation = cache ? cache->generation() : 0;
  return cache;
}

bool BTraitable::origin_cache_is(const XCache* cache) const noexcept {
  // Both the address and the generation must match, so a cache destroyed and replaced at the same
  // address does not count as the origin.
  return cache != nullptr && cache == m_origin && cache->generation() == m_origin_generation;
}

// The origin is reachable if it is the default cache, or the current cache, or any ancestor of the
// current cache reached through parent().
bool BTraitable::origin_reachable_from(const BTraitableProcessor& p) const noexcept {
  if (origin_cache_is(p.default_cache())) return true;
  for (const XCache* c = p.cache(); c != nullptr; c = c->parent()) {
    if (origin_cache_is(c)) return true;
  }
  return false;
}

// This is the non-throwing form of origin_cache(): it gives null when the origin cannot be reached
// from the current processor.
XCache* BTraitable::find_origin_cache_quietly() const noexcept {
  return origin_reachable_from(proc()) ? m_origin : nullptr;
}

XCache* BTraitable::origin_cache() const {
  if (origin_reachable_from(proc())) return m_origin;
  throw runtime_error("not usable - origin cache is not reachable");
}

// These three go through origin_cache(), so each one throws when the origin cannot be reached from
// the current processor.
LazyLoad BTraitable::lazy_load_flags() const { return origin_cache()->lazy_load_flags(m_tid); }

void BTraitable::set_lazy_load_flags(LazyLoad flags) { origin_cache()->set_lazy_load_flags(m_tid, flags); }

void BTraitable::clear_lazy_load_flags(LazyLoad flags) { origin_cache()->clear_lazy_load_flags(m_tid, flags); }

// ---- value access ----------------------------------------------------------------------------

BTrait& BTraitable::check_trait(const py::handle& name) const {
  if (BTrait* trait = my_class()->find_trait(name)) return *trait;
  // For example, asking for "px" on class Trade raises TypeError "Unknown trait Trade.px".
  throw type_error(fmt::format("Unknown trait {}.{}", my_class()->cpp_name(), py::str(name).cast<std::string>()));
}

py::object BTraitable::get_value(const BTrait& trait, const py::tuple* args) {
  return proc().get_value(*this, trait, args);
}

py::object BTraitable::set_value(const BTrait& trait, const py::object& value, const py::tuple* args) {
  return proc().set_trait_value(*this, trait, value, args);
}

py::object BTraitable::raw_set_value(const BTrait& trait, const py::object& value, const py::tuple* args) {
  return proc().raw_set_value(*this, trait, value, args);
}

void BTraitable::invalidate_value(const BTrait& trait, const py::tuple* args) {
  proc().invalidate_value(*this, trait, args);
}

// A name unknown to the class raises TypeError in check_trait before the processor is asked
// anything.
bool BTraitable::is_valid(const py::handle& name) const { return is_valid(check_trait(name)); }
bool BTraitable::is_valid(const BTrait& trait) const { return proc().is_valid(*this, trait); }
bool BTraitable::is_set(const BTrait& trait) const { return proc().is_set(*this, trait); }

// ---- presentation and conversion ----------------------------------------------------------------

py::object BTraitable::get_choices(const BTrait& trait) { return proc().get_choices(*this, trait); }

py::object BTraitable::get_style_sheet(const BTrait& trait) {
  // A trait without a custom style sheet gives XNone at once and never calls the processor.
  if (trait.custom_f_style_sheet().is_none()) return PyLinkage::XNone();
  return proc().get_style_sheet(*this, trait);
}

py::object BTraitable::from_any(const BTrait& trait, const py::object& value) const {
  // A trait without a data type (XNone) has nothing to convert to: every value is taken as it is.
  if (trait.data_type().ptr() == PyLinkage::xnone_ptr()) return value;
  // PyObject_IsInstance returns -1 on error, which is rethrown, and 1 for an instance, which is
  // passed through unchanged; str values go to from_str and every other value goes to
  // from_any_xstr.
  int r = PyObject_IsInstance(value.ptr(), trait.data_type().ptr());
  if (r < 0) throw py::error_already_set();
  if (r == 1) return value;
  if (PyUnicode_Check(value.ptr())) return trait.wrapper_f_from_str(*this, value);
  return trait.wrapper_f_from_any_xstr(*this, value);
}

py::object BTraitable::value_to_str(const BTrait& trait) {
  // The value is read through the processor, so this can compute or load it, just as get_value
  // would.
  py::object value = proc().get_value(*this, trait);
  return trait.wrapper_f_to_str(*this, value);
}

// ---- forwarding ----------------------------------------------------------------------------

py::object BTraitable::share(bool accept_existing) { return proc().share_object(*this, accept_existing, false); }

// The reload succeeded when _reload returns anything other than None.
bool BTraitable::reload() { return !_reload(false).is_none(); }

}  // namespace vorn
