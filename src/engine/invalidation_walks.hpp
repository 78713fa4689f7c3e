// Invalidation walks in progress, on any thread. A UI callback runs Python code in the middle of a
// walk, and other threads may run while it does: what would destroy nodes the walk still holds
// (clearing the default cache) checks this first.
#pragma once

namespace vorn {

bool invalidation_in_progress() noexcept;

}  // namespace vorn
