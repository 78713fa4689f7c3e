// Verification: every complaint about an object's state in one return code.
#include <vorn/cache.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/process_context.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

namespace vorn {

py::object BTraitable::verify() {
  // A reference known only by its identity stands for a stored state that has not been loaded and
  // is not loaded for verification. An object made in memory carries a pending load too (its class
  // may have a stored version); it is verified, and reading its values performs that load first,
  // exactly as any other read would.
  if ((lazy_load_flags() & XCache::LOAD_REQUIRED_MUST_EXIST) == XCache::LOAD_REQUIRED_MUST_EXIST) {
    return PyLinkage::RC_TRUE();
  }
  const BTraitableClass& cls = *my_class();
  BTraitableProcessor& p = BTraitableProcessor::current();
  BRC rc;
  for (auto item : cls.trait_dir()) {
    const BTrait& t = item.second.cast<const BTrait&>();
    if (t.getter_has_args()) continue;
    if (t.flags_on(TraitFlags::NOT_EMPTY)) {
      py::object value = p.get_value(*this, t);
      int truth = PyObject_IsTrue(value.ptr());
      if (truth < 0) throw py::error_already_set();
      if (truth == 0) rc.add_error(py::str(fmt::format("trait '{}' must not be empty", t.cpp_name())));
    }
    rc.add_error(t.wrapper_f_verify(*this));
  }
  if (rc) rc.add_error(cls.py_class().attr("post_verify")(py_self()));
  if (rc) return PyLinkage::RC_TRUE();
  BRC out;
  out.add_error(py::str(fmt::format("Verification failed for {}.{}:", cls.cpp_name(), id_value().cast<std::string>())));
  out.add_error(rc());
  return out();
}

py::object BTraitable::verify_trait(const BTrait& trait) { return trait.wrapper_f_verify(*this); }

py::object BTraitable::verify_trait_value(const BTrait& trait, const py::object& value) {
  return trait.wrapper_f_verify(*this, value);
}

}  // namespace vorn
