// Python registration of the curves family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_curves(py::module_&) {}

}  // namespace vorn::bind
