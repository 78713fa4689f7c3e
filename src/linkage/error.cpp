// KernelError's key function: its type information lives in the kernel library, so a module that
// links the kernel catches the same type.
#include <vorn/error.hpp>

namespace vorn {

KernelError::~KernelError() = default;

}  // namespace vorn
