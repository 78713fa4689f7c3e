// Python registration of the processors family.
#include "module/bindings.hpp"

namespace vorn::bind {

void bind_processors(py::module_&) {}

}  // namespace vorn::bind
