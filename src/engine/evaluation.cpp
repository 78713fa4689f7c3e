// The values being computed on each thread: evaluation frames, the cycle error, waiting for a
// value that another thread computes, and changes that reach a getter running on another thread.
#include <vorn/error.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/processor.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vorn {

namespace {

// Every live ThreadContext. A context is destroyed when its thread ends, without the interpreter
// lock, hence the mutex. Made once and never destroyed (threads end late in the process too).
struct Registry {
  std::mutex mutex;
  std::vector<ThreadContext*> contexts;
  std::uint64_t last_serial = 0;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Threads waiting for a value that another thread computes sleep here, without the interpreter
// lock, until an awaited evaluation ends.
struct Waiting {
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t epoch = 0;  // advanced whenever an awaited evaluation ends
};

Waiting& waiting() {
  static auto* w = new Waiting();
  return *w;
}

// A waiting thread wakes at least this often to look for signals (Ctrl-C on the main thread).
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Off graph a value has no node to mark: a getter's own object, trait and arguments are looked for
// further down the stack, on every level up to this depth and then on every this-many levels.
constexpr std::size_t kScanEvery = 16;

std::uint64_t g_frame_serial = 0;  // used under the interpreter lock

// A change that reaches a getter running on this thread (or a guard raised by hand).
constexpr const char* kGuardError =
    "set/invalidate during get: a getter mutated a graph node it depends on while that getter "
    "is still evaluating; see the Python traceback for the getter and the mutation site";

// Where another thread computes a node: its context and the depth of the frame.
struct Running {
  ThreadContext* ctx = nullptr;
  std::size_t depth = 0;
};

// Under the interpreter lock. The context stays valid while this thread keeps the lock: a thread
// with a running getter cannot end before it takes the lock again.
Running find_elsewhere(const BasicNode* node, const ThreadContext& self) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (ThreadContext* ctx : r.contexts) {
    if (ctx == &self) continue;
    for (std::size_t i = 0; i < ctx->evaluating.size(); ++i) {
      if (ctx->evaluating[i].node == node) return {ctx, i};
    }
  }
  return {};
}

ThreadContext* context_by_serial(std::uint64_t serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (ThreadContext* ctx : r.contexts) {
    if (ctx->serial == serial) return ctx;
  }
  return nullptr;
}

std::ptrdiff_t find_here(const BasicNode* node, const ThreadContext& self) {
  for (std::size_t i = self.evaluating.size(); i-- > 0;) {
    if (self.evaluating[i].node == node) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool same_args(const py::tuple* a, const py::tuple* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->ptr() == b->ptr()) return true;
  const int equal = PyObject_RichCompareBool(a->ptr(), b->ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

void append_frames(std::vector<std::string>& parts, const ThreadContext& ctx, std::size_t from) {
  for (std::size_t i = from; i < ctx.evaluating.size(); ++i) parts.push_back(describe(ctx.evaluating[i].key));
}

[[noreturn]] void raise_cycle(const std::vector<std::string>& parts, const char* suffix) {
  std::string text = "cycle: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += " -> ";
    text += parts[i];
  }
  text += suffix;
  throw KernelError(ErrorKind::Cycle, std::move(text));
}

// The value read now is computed further down this thread's stack, from `from` on.
[[noreturn]] void raise_cycle_here(const ThreadContext& self, std::size_t from, const EvalKey& key) {
  std::vector<std::string> parts;
  append_frames(parts, self, from);
  parts.push_back(describe(key));
  raise_cycle(parts, "");
}

// Off graph: the same object, trait and arguments in the same cache further down the stack is a
// cycle (a getter calling itself with nothing changed in between).
void check_repeat(const ThreadContext& self, const EvalKey& key, const void* scope) {
  const std::size_t depth = self.evaluating.size();
  if (depth == 0 || (depth > kScanEvery && depth % kScanEvery != 0)) return;
  for (std::size_t i = depth; i-- > 0;) {
    const EvalFrame& f = self.evaluating[i];
    if (f.node != nullptr || f.key.obj != key.obj || f.key.trait != key.trait || f.scope != scope) continue;
    if (same_args(f.key.args, key.args)) raise_cycle_here(self, i, key);
  }
}

// Before this thread waits for `owner`: when the threads that `owner` waits for, one after the
// other, end with one waiting for this thread, nobody would ever go on. Their getters read each
// other's values: a cycle, reported from here.
void check_wait_cycle(const ThreadContext& self, const Running& owner) {
  struct Segment {
    const ThreadContext* ctx;
    std::size_t from;
  };
  std::vector<Segment> chain{{owner.ctx, owner.depth}};
  const ThreadContext* t = owner.ctx;
  for (std::size_t steps = 0; steps < 1024 && t->waits_for_thread != 0; ++steps) {
    const ThreadContext* next = context_by_serial(t->waits_for_thread);
    const std::size_t depth = t->waits_for_depth;
    if (next == nullptr || depth >= next->evaluating.size() || next->evaluating[depth].serial != t->waits_for_frame) {
      return;  // that wait is over
    }
    if (next == &self) {
      std::vector<std::string> parts;
      append_frames(parts, self, depth);
      for (const Segment& s : chain) append_frames(parts, *s.ctx, s.from);
      parts.push_back(describe(self.evaluating[depth].key));
      raise_cycle(parts, " (across threads)");
    }
    chain.push_back({next, depth});
    t = next;
  }
}

bool still_running(std::uint64_t thread, std::size_t depth, std::uint64_t frame) {
  const ThreadContext* ctx = context_by_serial(thread);
  return ctx != nullptr && depth < ctx->evaluating.size() && ctx->evaluating[depth].serial == frame;
}

// Waits, without the interpreter lock, until the frame of `owner` ends.
void wait_for(ThreadContext& self, const Running& owner) {
  EvalFrame& awaited = owner.ctx->evaluating[owner.depth];
  awaited.awaited = true;
  const std::uint64_t thread = owner.ctx->serial;
  const std::uint64_t frame = awaited.serial;
  self.waits_for_thread = thread;
  self.waits_for_depth = owner.depth;
  self.waits_for_frame = frame;
  struct Done {
    ThreadContext& self;
    ~Done() { self.waits_for_thread = 0; }
  } done{self};
  Waiting& w = waiting();
  do {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      seen = w.epoch;
    }
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(w.mutex);
      w.ended.wait_for(lock, kWaitSlice, [&] { return w.epoch != seen; });
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  } while (still_running(thread, owner.depth, frame));
}

void wake_waiters() {
  Waiting& w = waiting();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.epoch;
  }
  w.ended.notify_all();
}

}  // namespace

// ---- registry ----------------------------------------------------------------------------

void register_thread_context(ThreadContext* ctx) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.contexts.push_back(ctx);
  ctx->serial = ++r.last_serial;
}

void unregister_thread_context(ThreadContext* ctx) noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.contexts.erase(std::remove(r.contexts.begin(), r.contexts.end(), ctx), r.contexts.end());
}

bool thread_context_alive(std::uint64_t serial) { return context_by_serial(serial) != nullptr; }

// ---- Evaluation ----------------------------------------------------------------------------

Evaluation::Evaluation(BasicNode* node, const EvalKey& key, const void* scope)
    : m_ctx(ThreadContext::current_context()), m_node(node), m_index(m_ctx.evaluating.size()) {
  if (node == nullptr) check_repeat(m_ctx, key, scope);
  m_ctx.evaluating.push_back(EvalFrame{node, key, scope, ++g_frame_serial, false, false});
  if (node != nullptr) node->set_getter_guard(true);
}

Evaluation::~Evaluation() {
  if (m_node != nullptr) m_node->set_getter_guard(false);
  auto& frames = m_ctx.evaluating;
  bool wake = false;
  bool changed = false;
  while (frames.size() > m_index) {  // exactly one frame, unless scopes were misnested
    wake = wake || frames.back().awaited;
    changed = changed || frames.back().changed;
    frames.pop_back();
  }
  // The computation that reads this value read an out-of-date one too.
  if (changed && m_index > 0) frames[m_index - 1].changed = true;
  if (wake) wake_waiters();
}

bool Evaluation::changed() const noexcept {
  return m_index < m_ctx.evaluating.size() && m_ctx.evaluating[m_index].changed;
}

// ---- running getters met by reads and changes ----------------------------------------------------

bool await_evaluation(const BasicNode& node, const EvalKey& key) {
  ThreadContext& self = ThreadContext::current_context();
  const std::ptrdiff_t here = find_here(&node, self);
  if (here >= 0) raise_cycle_here(self, static_cast<std::size_t>(here), key);
  const Running owner = find_elsewhere(&node, self);
  if (owner.ctx == nullptr) return false;
  check_wait_cycle(self, owner);
  wait_for(self, owner);
  return true;
}

bool mark_if_computed_elsewhere(const BasicNode& node) {
  ThreadContext& self = ThreadContext::current_context();
  if (find_here(&node, self) >= 0) return false;
  const Running owner = find_elsewhere(&node, self);
  if (owner.ctx == nullptr) return false;
  owner.ctx->evaluating[owner.depth].changed = true;
  return true;
}

bool change_reaches_running_getter(const BasicNode& node) {
  if (mark_if_computed_elsewhere(node)) return true;
  throw runtime_error(kGuardError);
}

void throw_getter_guard_error(const BasicNode& node) {
  ThreadContext& self = ThreadContext::current_context();
  if (find_here(&node, self) < 0 && find_elsewhere(&node, self).ctx != nullptr) {
    throw runtime_error(
        "the value is being computed on another thread: its node cannot be removed until that "
        "computation ends");
  }
  throw runtime_error(kGuardError);
}

// ---- messages ----------------------------------------------------------------------------

std::string describe(const EvalKey& key) {
  if (key.obj == nullptr || key.trait == nullptr) return "(a user-interface node)";
  std::string text = fmt::format("{}/{}.{}", key.obj->my_class()->cpp_name(), key.obj->id_value().cast<std::string>(),
                                 key.trait->cpp_name());
  if (key.args == nullptr || key.args->empty()) return text;
  try {
    return text + py::repr(*key.args).cast<std::string>();
  } catch (py::error_already_set&) {
    return text + "(...)";  // arguments whose repr fails
  }
}

PyObject* cycle_error_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  type = PyErr_NewExceptionWithDoc(
      "pyvorn_kernel.CycleError",
      "A value was read while it was being computed: its getter reads it, directly or through "
      "other values. The message names the path, e.g. 'cycle: Node/a.x -> Node/b.y -> Node/a.x'.",
      PyExc_RuntimeError, nullptr);
  if (type == nullptr) throw py::error_already_set();
  return type;
}

}  // namespace vorn
