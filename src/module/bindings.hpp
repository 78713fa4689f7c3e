// Registration functions of the extension module, one per family, called in a fixed order.
#pragma once

#include <vorn/common.hpp>

#include <stdexcept>

namespace vorn::bind {

void bind_linkage(py::module_& m);           // CORE_VORN, PyLinkage
void bind_nucleus(py::module_& m);           // BNucleus
void bind_process_context(py::module_& m);   // BProcessContext
void bind_flag_constants(py::module_& m);    // BTraitFlags, BSaveRefs
void bind_trait(py::module_& m);             // BTrait
void bind_nodes(py::module_& m);             // NODE_TYPE, BasicNode
void bind_caches(py::module_& m);            // ObjectCache, XCache
void bind_tid(py::module_& m);               // TID
void bind_traitable_class(py::module_& m);   // BTraitableClass
void bind_traitable(py::module_& m);         // BTraitable
void bind_processors(py::module_& m);        // BTraitableProcessor, ...SetValueTracker, UpwardDepsOff
void bind_flags(py::module_& m);             // BFlags
void bind_ui(py::module_& m);                // BUiClass
void bind_os_user(py::module_& m);           // OsUser
void bind_curves(py::module_& m);            // IPKind, Extrap, BCurve, BDateCurve
void bind_trait_descriptor(py::module_& m);  // TraitDescriptor (attribute access to trait values)

// get_value, get_trait_value, set_value and set_trait_value of BTraitable as plain CPython methods.
void add_traitable_fast_calls(py::handle traitable_type);

// None passed where a kernel object is expected arrives as a null pointer: refuse it clearly.
template <class T>
T& require(T* ptr, const char* what) {
  if (ptr == nullptr) throw py::type_error(std::string(what) + " must not be None");
  return *ptr;
}

}  // namespace vorn::bind
