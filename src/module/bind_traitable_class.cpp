// Python registration of the traitable_class family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_traitable_class(py::module_&) {}

}  // namespace vorn::bind
