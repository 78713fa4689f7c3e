// Python registration of the nucleus family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_nucleus(py::module_&) {}

}  // namespace vorn::bind
