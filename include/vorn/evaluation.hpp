// The values being computed on each thread: cycle detection, several threads sharing a processor,
// and changes that reach a value while another thread computes it.
#pragma once

#include <vorn/common.hpp>

#include <cstdint>
#include <string>

namespace vorn {

class BasicNode;
class BTrait;
class BTraitable;
class ThreadContext;

// What is computed: the object, the trait and the arguments (null without), for messages.
struct EvalKey {
  const BTraitable* obj = nullptr;
  const BTrait* trait = nullptr;
  const py::tuple* args = nullptr;
};

// One getter running on a thread. Frames live in the thread's ThreadContext, innermost last,
// whatever processor the getter runs under.
struct EvalFrame {
  BasicNode* node;  // null for a value computed off graph (it has no node)
  EvalKey key;
  const void* scope;     // off graph: the cache it is computed for (a getter may read its own
                         // value in another cache: that is no cycle)
  std::uint64_t serial;  // unique to this evaluation
  bool changed;          // a value it read changed on another thread: its result is not kept
  bool awaited;          // another thread waits for it to end
};

// Marks a value as being computed by this thread for the lifetime of the scope: the node's getter
// guard bit and a frame on the thread's evaluation stack. The end wakes threads waiting for the
// value and passes an out-of-date mark on to the computation that reads it (the frame below).
// Off graph (no node) the scope looks for the same object, trait and arguments further down the
// stack, so that a getter reading its own value raises the cycle error instead of recursing.
class Evaluation {
 public:
  Evaluation(BasicNode* node, const EvalKey& key, const void* scope = nullptr);
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;
  ~Evaluation();
  // True when a value this computation depends on changed on another thread while it ran.
  bool changed() const noexcept;

 private:
  ThreadContext& m_ctx;
  BasicNode* m_node;
  std::size_t m_index;
};

// Called for an invalid node whose getter guard is up (its getter runs). Raises the cycle error
// when the getter runs on this thread, or when waiting would close a cycle across threads. When
// it runs on another thread, waits (without the interpreter lock) until it ends and returns true:
// the caller looks the node up again. False when no running getter is known for the node.
bool await_evaluation(const BasicNode& node, const EvalKey& key);

// When another thread (and not this one) computes the node, marks that computation out of date.
bool mark_if_computed_elsewhere(const BasicNode& node);

// Called when a set or an invalidation reaches a node whose getter guard is up. When another thread
// computes the node, marks that computation out of date and returns true: the change goes ahead.
// Otherwise raises the guard error (a getter changing what it depends on while it runs).
bool change_reaches_running_getter(const BasicNode& node);

// The guard error, worded for a node computed on this thread or on another one.
[[noreturn]] void throw_getter_guard_error(const BasicNode& node);

// How a computation is named in messages: "Class/id.trait" (with the arguments, if any).
std::string describe(const EvalKey& key);

// The Python type of the cycle error, a RuntimeError (made once, kept for the process).
PyObject* cycle_error_type();

// Per-thread bookkeeping used by ThreadContext.
void register_thread_context(ThreadContext* ctx);
void unregister_thread_context(ThreadContext* ctx) noexcept;
bool thread_context_alive(std::uint64_t serial);

}  // namespace vorn
