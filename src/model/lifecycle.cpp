// Traitable lifecycle: initialization from keyword values, identity values, sharing and morphing.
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

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

namespace {

std::string str_of(const py::handle& o) { return py::str(o).cast<std::string>(); }

// A false return code becomes a ValueError with its error text.
void raise_if_false(const py::object& rc) {
  if (BRC::truth(rc)) return;
  throw value_error(str_of(rc.attr("error")()));
}

bool is_identity_trait(const BTrait& t) { return (t.flags() & TraitFlags::ID_LIKE) == TraitFlags::ID; }

// Made on first use and kept for the life of the process (never released, so never touched after
// the interpreter has finalised): the separator of identity parts and hashlib's md5 constructor.
PyObject* separator() {
  static PyObject* sep = nullptr;
  if (sep == nullptr) sep = PyUnicode_InternFromString("|");
  if (sep == nullptr) throw py::error_already_set();
  return sep;
}

// An identity part as it appears between separators: a "|" inside it becomes "\|", and the
// backslashes right before a "|" or before the separator that follows the part are doubled. Parts
// with neither are unchanged (the identities of objects stored before stay the same), and the
// joined text always tells the parts apart: ('a', 'b|c') and ('a|b', 'c') differ.
std::string escaped_part(std::string_view text, bool last) {
  std::string out;
  out.reserve(text.size() + 4);
  std::size_t run = 0;  // backslashes seen and not yet written
  for (char c : text) {
    if (c == '\\') {
      ++run;
      continue;
    }
    out.append(c == '|' ? 2 * run + 1 : run, '\\');
    out += c;
    run = 0;
  }
  out.append(last ? run : 2 * run, '\\');
  return out;
}

bool needs_escape(PyObject* part, bool last) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
  if (n == 0) return false;
  const Py_ssize_t bar = PyUnicode_FindChar(part, '|', 0, n, 1);
  if (bar == -2) throw py::error_already_set();
  return bar >= 0 || (!last && PyUnicode_READ_CHAR(part, n - 1) == '\\');
}

// The number of parts of the identities of a class: its plain identity traits, and two for the
// digest of its HASH traits.
std::size_t identity_parts(const BTraitableClass& cls) {
  std::size_t plain = 0;
  bool hashed = false;
  for (auto item : cls.trait_dir()) {
    const BTrait& t = item.second.cast<const BTrait&>();
    if (!is_identity_trait(t)) continue;
    t.flags_on(TraitFlags::HASH) ? hashed = true : ++plain;
  }
  return plain + (hashed ? 2 : 0);
}

// A part made from another object's identity of several parts is taken as it is: its own parts
// are escaped already, and references stored before keep their identity.
bool is_identity_of_parts(const py::handle& value) {
  if (!py::isinstance<BTraitable>(value)) return false;
  return identity_parts(*value.cast<const BTraitable&>().my_class()) > 1;
}

// Escapes the parts in place when there are several (a single part is its own identity). Only the
// first parts, those of plain identity traits, are candidates; `verbatim` marks the ones that are
// another object's identity.
void escape_parts(py::list& parts, const std::vector<bool>& verbatim) {
  const std::size_t count = py::len(parts);
  if (count < 2) return;
  for (std::size_t i = 0; i < verbatim.size(); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i));
    const bool last = i + 1 == count;
    if (verbatim[i] || !PyUnicode_Check(part) || !needs_escape(part, last)) continue;  // a non-str: refused by the join
    py::bytes utf8 = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(part, "utf-8", "surrogatepass"));
    if (!utf8) throw py::error_already_set();
    std::string text = escaped_part(
        std::string_view(PyBytes_AS_STRING(utf8.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr()))), last);
    PyObject* fixed = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (fixed == nullptr) throw py::error_already_set();
    PyList_SetItem(parts.ptr(), static_cast<Py_ssize_t>(i), fixed);  // steals `fixed`, drops the old part
  }
}

py::object new_md5() {
  static PyObject* md5 = nullptr;
  if (md5 == nullptr) md5 = py::object(py::module_::import("hashlib").attr("md5")).release().ptr();
  PyObject* hasher = PyObject_CallNoArgs(md5);
  if (hasher == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(hasher);
}

// A fresh random identity. Values the object received while it was temporary move with it into
// its permanent object cache; left in the temporary map they would be lost to the object and found
// by the next temporary object that happens to live at the same address.
void initialize_exogenous(BTraitable& obj, const py::dict& trait_values) {
  XCache* origin = obj.origin_cache();
  const bool had_values = !obj.tid().is_valid() && origin->find_object_cache(obj.tid()) != nullptr;
  obj.set_id_value(PyLinkage::uuid7());
  if (had_values) origin->make_permanent(obj.tid());
  obj.clear_lazy_load_flags(XCache::LOAD_REQUIRED_MUST_EXIST);
  raise_if_false(obj.set_values(trait_values, true));
}

}  // namespace

void BTraitable::initialize(const py::dict& trait_values, bool replace, bool update) {
  const BTraitableClass& cls = *my_class();
  if (!cls.is_id_endogenous()) {
    initialize_exogenous(*this, trait_values);
    return;
  }
  BTraitableProcessor& cur = BTraitableProcessor::current();
  if (trait_values.empty() && cur.is_empty_object_allowed()) return;
  TemporaryProcessorScope scope(origin_cache(), cur.flags());
  BTraitableProcessor& p = scope.processor();
  std::vector<std::pair<BTrait*, py::object>> later;
  for (auto [name, value] : trait_values) {
    BTrait* trait = cls.find_trait(name);
    if (trait == nullptr || value.ptr() == PyLinkage::xnone_ptr()) continue;
    if (trait->flags_on(TraitFlags::ID)) {
      raise_if_false(p.set_trait_value(*this, *trait, py::reinterpret_borrow<py::object>(value)));
    } else if (update || replace) {
      later.emplace_back(trait, py::reinterpret_borrow<py::object>(value));
    } else {
      throw value_error(
          fmt::format("{}.{} - non-ID trait value cannot be set during initialization", cls.cpp_name(), str_of(name)));
    }
  }
  const bool replacing = any(lazy_load_flags() & XCache::LOAD_REQUIRED_MUST_EXIST) || replace;
  py::object rc = p.share_object(*this, !replacing, replacing);
  if (!BRC::truth(rc)) {
    throw value_error(fmt::format("{}/{} - already exists with potentially different non-ID trait values",
                                  cls.cpp_name(), str_of(rc.attr("data")())));
  }
  for (auto& [trait, value] : later) raise_if_false(p.set_trait_value(*this, *trait, value));
}

py::str BTraitable::endogenous_id() {
  BTraitableProcessor& p = BTraitableProcessor::current();
  UpwardDepsOffScope no_deps(p);
  py::list parts;
  std::vector<bool> verbatim;  // per plain part: another object's identity of several parts
  py::object md5;              // made when the first HASH trait is met
  for (auto item : my_class()->trait_dir()) {
    const BTrait& t = item.second.cast<const BTrait&>();
    if (!is_identity_trait(t)) continue;
    py::object value = p.get_value(*this, t);
    BTraitableProcessor::check_value(*this, t, value);
    if (value.ptr() == PyLinkage::xnone_ptr()) {
      throw value_error(fmt::format("{}.{} is undefined", my_class()->cpp_name(), t.cpp_name()));
    }
    py::object part = t.wrapper_f_to_id(*this, value);
    if (!t.flags_on(TraitFlags::HASH)) {
      parts.append(part);
      verbatim.push_back(is_identity_of_parts(value));
      continue;
    }
    if (!md5) md5 = new_md5();
    py::str text = PyUnicode_Check(part.ptr()) ? py::reinterpret_borrow<py::str>(part) : py::str(part);
    md5.attr("update")(text.attr("encode")());
  }
  if (md5) {  // hexadecimal digits: never escaped
    parts.append(md5.attr("hexdigest")());
    parts.append(py::str("00"));
  }
  escape_parts(parts, verbatim);
  // PyUnicode_Join is str.join: a part that is not a str raises the same TypeError.
  PyObject* joined = PyUnicode_Join(separator(), parts.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

py::str BTraitable::exogenous_id() { return PyLinkage::uuid7(); }

py::object BTraitable::set_values(const py::dict& trait_values, bool ignore_unknown) {
  BTraitableProcessor& p = BTraitableProcessor::current();
  for (auto [name, value] : trait_values) {
    BTrait* trait = my_class()->find_trait(name);
    if (trait == nullptr) {
      if (ignore_unknown) continue;
      throw type_error(fmt::format("{}.{} - unknown trait", my_class()->cpp_name(), str_of(name)));
    }
    py::object rc = p.set_trait_value(*this, *trait, py::reinterpret_borrow<py::object>(value));
    if (!BRC::truth(rc)) return rc;
  }
  return PyLinkage::RC_TRUE();
}

bool BTraitable::accept_existing(const py::dict& trait_values) {
  if (!my_class()->is_id_endogenous()) return false;
  raise_if_false(set_values(trait_values, true));
  return BTraitableProcessor::current().accept_existing(*this);
}

bool BTraitable::id_exists() {
  if (!m_tid.is_valid()) return false;
  return BTraitableProcessor::current().accept_existing(*this);
}

py::dict BTraitable::id_trait_values(const py::dict& kwargs) {
  py::dict out;
  XCache* cache = BTraitableProcessor::current().cache();
  for (auto [name, item] : my_class()->trait_dir()) {
    const BTrait& t = item.cast<const BTrait&>();
    if (!t.flags_on(TraitFlags::ID)) continue;
    if (kwargs.contains(name)) {
      out[name] = kwargs[name];
      continue;
    }
    BasicNode* node = cache ? cache->find_node(m_tid, &t) : nullptr;
    if (node == nullptr) {
      throw value_error(fmt::format("{}.{} - ID trait not yet computed", my_class()->cpp_name(), t.cpp_name()));
    }
    out[name] = node->value();
  }
  return out;
}

py::object BTraitable::morph(const py::dict& kwargs) { return my_class()->py_class()(**id_trait_values(kwargs)); }

}  // namespace vorn
