// The children a running getter's node had before the getter started (see PendingChildren).
#pragma once

namespace vorn {

class BasicNode;

// Whether the getter of `node` running now had `child` among its children before it started;
// then `child` still names `node` as a parent. False when no getter of `node` is running.
bool had_pending_child(const BasicNode* node, const BasicNode* child) noexcept;

}  // namespace vorn
