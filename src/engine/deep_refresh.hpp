// Deep graphs after a change: before a getter deep in a thread's stack runs, the stale values it
// read last time are brought up to date bottom-up, one at a time, so that re-evaluating a long
// chain needs neither Python nor native recursion deeper than the changed part.
#pragma once

#include <vorn/common.hpp>
#include <vorn/evaluation.hpp>

#include <cstddef>
#include <cstdint>

namespace vorn {

class BasicNode;
class BTraitableProcessor;

// Getters nested this deep on one thread refresh their stale recorded inputs before they run.
inline constexpr std::size_t kRefreshDepth = 64;

// How to read a computed value again: remembered when it is first linked to a consumer (only
// values that other values are computed from need it). Holds the object's Python owner.
void remember_input_key(const BasicNode& node, const EvalKey& key);
// Called when a node is destroyed: its key and any pending refresh error go with it.
void forget_refresh_state(const BasicNode* node) noexcept;

// The consumer under which the calling thread's innermost refresh reads stale inputs (null outside a
// refresh). The values read under it are linked to nothing: they stay inputs of what read them before.
extern thread_local const BasicNode* t_refresh_reader __attribute__((tls_model("initial-exec")));

inline bool is_refresh_reader(const BasicNode& consumer) noexcept { return &consumer == t_refresh_reader; }

// True when the calling thread nests getters deep enough for a refresh.
bool deep_on_this_thread();

// The read of one value whose stale inputs were refreshed first, and everything nested in it.
// An input whose refresh raised keeps the error for the first read of it inside the scope (the
// read the plain evaluation would have run the getter for), so that every getter runs as often as
// it would without the refresh and sees the same errors.
class RefreshScope {
 public:
  RefreshScope() noexcept;
  RefreshScope(const RefreshScope&) = delete;
  RefreshScope& operator=(const RefreshScope&) = delete;
  ~RefreshScope();

  std::uint64_t id() const noexcept { return m_id; }
  // Noted by the evaluator when a getter raises inside a scope (the innermost frame unwinds
  // first, so the last one noted is the outermost), with the consumer it was read for.
  static void note_failed(BasicNode& node, BasicNode* consumer) noexcept;
  // The node noted last when it was read for `consumer` (null otherwise); forgets it.
  static BasicNode* take_failed(const BasicNode* consumer) noexcept;
  static RefreshScope* active() noexcept;

 private:
  RefreshScope* m_outer;
  std::uint64_t m_id;
};

// Brings the stale values `node` (the node of `key`) was computed from (and, transitively, theirs)
// up to date, deepest first, through `p`, with explicit stacks. Inside a RefreshScope. True when
// it read any.
bool refresh_recorded_inputs(BTraitableProcessor& p, const BasicNode& node, const EvalKey& key);

// For an invalid node about to be computed for `consumer`: the error its refresh raised in the
// active scope, raised once (later reads compute the node as usual).
void raise_refresh_error(BasicNode& node, BasicNode* consumer);

}  // namespace vorn
