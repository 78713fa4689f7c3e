// Python registration of the caches family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_caches(py::module_&) {}

}  // namespace vorn::bind
