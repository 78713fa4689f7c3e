// Traitable processors: the per-thread context of value access (cache, execution stack, mode),
// the eight mode classes, the thread context and UpwardDepsOff scopes.
#pragma once

#include <vorn/common.hpp>
#include <vorn/evaluation.hpp>
#include <vorn/flags.hpp>
#include <vorn/nodes.hpp>
#include <vorn/tid.hpp>

#include <memory>
#include <unordered_set>
#include <vector>

namespace vorn {

class BasicNode;
class BasicGraphNode;
class BTrait;
class BTraitable;
class NativeProcessorHolder;
class XCache;
class ObjectCache;

// What a reader of one trait remembers of its last read (a trait descriptor keeps one): the node
// found for the object's cache in a cache, valid while that cache's structure stamp is unchanged
// (every node or object cache removed or made there changes it).
struct ReadHint {
  const XCache* cache = nullptr;
  std::uint64_t stamp = 0;
  const ObjectCache* object_cache = nullptr;
  BasicNode* node = nullptr;
};

class BTraitableProcessor {
 public:
  // Mode bits.
  static constexpr ProcessorMode PLAIN = ProcessorMode::PLAIN;
  static constexpr ProcessorMode DEBUG = ProcessorMode::DEBUG;
  static constexpr ProcessorMode CONVERT_VALUES = ProcessorMode::CONVERT_VALUES;
  static constexpr ProcessorMode ON_GRAPH = ProcessorMode::ON_GRAPH;
  static constexpr ProcessorMode EMPTY_OBJ_ALLOWED = ProcessorMode::EMPTY_OBJ_ALLOWED;
  static constexpr ProcessorMode PROC_TYPE = ProcessorMode::PROC_TYPE;

  using ExecStack = std::vector<BasicNode*>;

  BTraitableProcessor();
  // Copies share the cache but never own it: only the processor that created a cache deletes it.
  BTraitableProcessor(const BTraitableProcessor& other);
  BTraitableProcessor& operator=(const BTraitableProcessor&) = delete;
  virtual ~BTraitableProcessor();

  virtual void use_cache(XCache* cache) { m_cache = cache; }
  // The calling thread's execution stack under this processor: threads that share a processor
  // each keep their own, so that every read links to the node its own thread computes.
  virtual ExecStack& exec_stack();
  // The execution stack of the thread with that ThreadContext serial, if it has one here.
  virtual ExecStack* find_exec_stack(std::uint64_t thread) noexcept;
  virtual void begin_using();
  virtual void end_using();

  // ---- value operations ----
  // Each is written once, taking an optional view of the argument tuple of a value read with
  // arguments (null: the value without arguments); the named overloads below forward to it.
  // An assignment: the identity check, the mode's preparation, then the custom setter or the raw set.
  virtual py::object set_trait_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                                     const py::tuple* args);
  virtual void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) = 0;
  virtual py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) = 0;
  // Stores an already prepared value through the trait processor (no custom setter, no checks).
  virtual py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                                   const py::tuple* args) = 0;

  py::object set_trait_value(BTraitable& obj, const BTrait& trait, const py::object& value, const py::tuple& args) {
    return set_trait_value(obj, trait, value, &args);
  }
  py::object set_trait_value(BTraitable& obj, const BTrait& trait, const py::object& value) {
    return set_trait_value(obj, trait, value, nullptr);
  }
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) {
    invalidate_value(obj, trait, &args);
  }
  void invalidate_value(BTraitable& obj, const BTrait& trait) { invalidate_value(obj, trait, nullptr); }
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple& args) {
    return get_value(obj, trait, &args);
  }
  py::object get_value(BTraitable& obj, const BTrait& trait) { return get_value(obj, trait, nullptr); }
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value, const py::tuple& args) {
    return raw_set_value(obj, trait, value, &args);
  }
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value) {
    return raw_set_value(obj, trait, value, nullptr);
  }

  // The value get_value(obj, trait) returns when it is valid and cached in a graph node of this
  // processor's cache and read while no getter runs under this processor, found without the
  // general read's lookups; null when the general read is needed (nothing cached or valid, a
  // getter running, a scenario sharing its ancestors' values, an off-graph processor or a trait
  // computed once). `hint` remembers the node for the next read of the same object.
  py::object cached_value(const BTraitable& obj, const BTrait& trait, ReadHint& hint);
  virtual py::object get_choices(BTraitable& obj, const BTrait& trait) = 0;
  virtual py::object get_style_sheet(BTraitable& obj, const BTrait& trait) = 0;
  virtual py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) = 0;
  virtual py::dict find_dependencies(BTraitable& obj, const BTrait& trait, const py::dict& classes);

  // ---- making processors (the caller owns what they return) ----
  using Owned = std::unique_ptr<BTraitableProcessor>;
  static Owned create(int on_graph, int convert_values, int debug, bool use_parent_cache, bool use_default_cache);
  static Owned change_mode(int convert_values, int debug, bool use_default_cache);
  static Owned create_interactive();
  static Owned create_root();
  static Owned create_with_cache(XCache* cache, ProcessorMode mode);
  static Owned create_default();
  static BTraitableProcessor& current();
  // The Python object of a processor. A processor the kernel owns (a thread's default processor,
  // the processor of a temporary scope) is handed over to its Python object, so that a Python
  // reference to it stays valid after the kernel lets go of it.
  static py::object python_object(BTraitableProcessor& p);
  static ProcessorMode default_type() noexcept { return s_default_type; }
  static void set_default_type(ProcessorMode t) noexcept { s_default_type = t; }

  // ---- caches ----
  XCache* cache() const noexcept { return m_cache; }
  XCache* own_cache() const noexcept { return m_owned_cache.get(); }
  // Takes the cache over and uses it; it lives as long as this processor.
  void use_own_cache(std::unique_ptr<XCache> cache);
  XCache* default_cache() const noexcept;
  XCache* own_default_cache() const noexcept { return m_own_default_cache; }
  void set_own_default_cache(XCache* cache) noexcept { m_own_default_cache = cache; }

  // ---- flags ----
  ProcessorMode flags() const noexcept { return m_flags; }
  void set_flags(ProcessorMode f) noexcept { m_flags = f; }
  bool flags_on(ProcessorMode mask) const noexcept { return any(m_flags & mask); }
  void allow_empty_objects(bool on) noexcept { on ? m_flags |= EMPTY_OBJ_ALLOWED : m_flags &= ~EMPTY_OBJ_ALLOWED; }
  bool is_empty_object_allowed() const noexcept { return flags_on(EMPTY_OBJ_ALLOWED); }

  // ---- queries ----
  // Whether this processor's cache holds a valid (a set) node for the value; `args` as above.
  bool is_valid(const BTraitable& obj, const BTrait& trait, const py::tuple* args) const;
  bool is_set(const BTraitable& obj, const BTrait& trait, const py::tuple* args) const;
  bool is_valid(const BTraitable& obj, const BTrait& trait) const { return is_valid(obj, trait, nullptr); }
  bool is_valid(const BTraitable& obj, const BTrait& trait, const py::tuple& args) const {
    return is_valid(obj, trait, &args);
  }
  bool is_set(const BTraitable& obj, const BTrait& trait) const { return is_set(obj, trait, nullptr); }
  bool is_set(const BTraitable& obj, const BTrait& trait, const py::tuple& args) const {
    return is_set(obj, trait, &args);
  }

  static void check_value(const BTraitable& obj, const BTrait& trait, const py::object& value);

  // ---- identity sharing, export ----
  py::object share_object(BTraitable& obj, bool accept_existing, bool replace_existing);
  bool accept_existing(BTraitable& obj);
  void export_nodes();
  // Makes the processor's own child cache share its ancestors' values (XCache::
  // enable_value_sharing). ValueError unless it is on graph with a child cache of its own.
  void share_values();

  std::string repr() const;

  // A processor the kernel made and then handed to Python does not keep its caches alive: it
  // remembers them when handed over, and refuses use from Python once they are gone.
  void remember_caches() noexcept;
  void check_caches_alive() const;

 protected:
  static Owned create_raw(ProcessorMode mode);
  void push_scope_processor();  // used by temporary processor scopes

  XCache* m_cache = nullptr;              // the cache in use: m_owned_cache, or one owned elsewhere (a view)
  std::unique_ptr<XCache> m_owned_cache;  // the cache this processor created, if any
  XCache* m_own_default_cache = nullptr;  // a view: the root cache of create_root's processor
  ExecStack m_exec_stack;                 // of the first thread that asked for one
  std::uint64_t m_exec_thread = 0;        // that thread's ThreadContext serial
  ProcessorMode m_flags = PLAIN;
  bool m_graph_reads = false;  // get_value is the on-graph read of graph nodes (cached_value may answer)

 private:
  friend class NativeProcessorHolder;
  static ProcessorMode s_default_type;
  struct ThreadExecStack {
    std::uint64_t thread;
    ExecStack stack;
  };
  ExecStack& other_exec_stack(std::uint64_t thread);
  // The stacks of the other threads (held by pointer: UpwardDepsOff keeps a pointer to its stack).
  std::vector<std::unique_ptr<ThreadExecStack>> m_other_exec_stacks;
  NativeProcessorHolder* m_holder = nullptr;  // set while the kernel owns this processor
  std::uint64_t m_cache_serial = 0;           // set by remember_caches
  std::uint64_t m_default_cache_serial = 0;
};

// Kernel ownership of a processor, until Python asks for it: then the Python object owns the
// processor and the holder keeps a reference to that object instead.
class NativeProcessorHolder {
 public:
  explicit NativeProcessorHolder(BTraitableProcessor::Owned p) noexcept;
  NativeProcessorHolder(const NativeProcessorHolder&) = delete;
  NativeProcessorHolder& operator=(const NativeProcessorHolder&) = delete;
  ~NativeProcessorHolder();  // deletes the processor, or drops the reference (interpreter lock held)
  BTraitableProcessor* get() const noexcept { return m_processor; }
  py::object python_object();
  // Hands over the Python object's reference when Python owns the processor (without touching
  // its reference count); the holder then lets go of the processor. Empty when the kernel owns it.
  py::object take_python_reference() noexcept;

 private:
  // Owned here until Python takes it over (then m_object holds the owning Python object): a
  // pointer that changes owner, so not a unique_ptr.
  BTraitableProcessor* m_processor;
  py::object m_object;
};

// Keeps the reads made inside it from becoming dependencies of the node being computed.
class UpwardDepsOff {
 public:
  UpwardDepsOff() = default;
  UpwardDepsOff(const UpwardDepsOff&) = delete;
  UpwardDepsOff& operator=(const UpwardDepsOff&) = delete;
  ~UpwardDepsOff();
  void begin_using();
  void end_using();
  // Keeps the processor whose stack holds the dummy node alive while the scope is open (used when
  // Python opens the scope, since Python may drop the processor first).
  void keep_processor(py::object processor) { m_processor = std::move(processor); }

 private:
  BTraitableProcessor::ExecStack* stack() const noexcept;

  py::object m_processor;
  // The processor whose stack holds the dummy node, and the thread (ThreadContext serial) whose
  // stack it is: the stack is looked up again when the scope ends.
  BTraitableProcessor* m_owner = nullptr;
  std::uint64_t m_thread = 0;
  std::unique_ptr<BasicGraphNode> m_dummy;
};

// An UpwardDepsOff that is begun only for on-graph processors and ended on scope exit.
class UpwardDepsOffScope {
 public:
  explicit UpwardDepsOffScope(const BTraitableProcessor& p);
  UpwardDepsOffScope(const UpwardDepsOffScope&) = delete;
  UpwardDepsOffScope& operator=(const UpwardDepsOffScope&) = delete;
  ~UpwardDepsOffScope();

 private:
  UpwardDepsOff m_off;  // begun only on graph; ends itself when the scope closes
};

// A processor pushed on the thread's stack for the duration of a scope (initialization, lazy
// loading), popped and deleted when the scope ends, also by an exception.
class TemporaryProcessorScope {
 public:
  TemporaryProcessorScope(XCache* cache, ProcessorMode mode);
  TemporaryProcessorScope(const TemporaryProcessorScope&) = delete;
  TemporaryProcessorScope& operator=(const TemporaryProcessorScope&) = delete;
  ~TemporaryProcessorScope();
  BTraitableProcessor& processor() noexcept { return *m_holder.get(); }

 private:
  NativeProcessorHolder m_holder;
};

// Per-thread state: the processor stack, the caches owned by processors in use, and the state of
// object serialization. Made on first use, released when the thread ends (its Python references
// on the main thread, soon after).
class ThreadContext {
 public:
  static ThreadContext& current_context();
  ~ThreadContext();

  std::uint32_t thread_id = 0;
  std::uint64_t serial = 0;  // unique to this context (never reused, unlike addresses and ids)
  std::vector<BTraitableProcessor*> processors;
  // The getters running on this thread, innermost last (Evaluation scopes).
  std::vector<EvalFrame> evaluating;
  // While this thread waits for a value another thread computes: that thread's context serial,
  // and the depth and serial of the frame waited for (0 when not waiting).
  std::uint64_t waits_for_thread = 0;
  std::size_t waits_for_depth = 0;
  std::uint64_t waits_for_frame = 0;
  std::vector<XCache*> caches;
  int serialization_flags = 0;
  std::unordered_set<TID, TIDHash, TIDSameObject> ids_in_progress;
  // Python objects of processors entered from Python, kept alive while they are on the stack.
  std::vector<py::object> entered;
  // The default processor made for this thread when its stack was empty.
  std::unique_ptr<NativeProcessorHolder> default_processor;
  // The cache on top of the cache stack, XCache::default_cache() when it is empty.
  XCache* current_cache() const noexcept;

 private:
  ThreadContext();
};

// The set-value tracker: forwards every operation to the processor that was current when it was
// made and records the objects whose non-identity values were set through it.
class BTraitableProcessorSetValueTracker : public BTraitableProcessor {
 public:
  BTraitableProcessorSetValueTracker();
  ~BTraitableProcessorSetValueTracker() override = default;

  ExecStack& exec_stack() override;
  ExecStack* find_exec_stack(std::uint64_t thread) noexcept override;
  py::object set_trait_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                             const py::tuple* args) override;
  void invalidate_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object get_value(BTraitable& obj, const BTrait& trait, const py::tuple* args) override;
  py::object raw_set_value(BTraitable& obj, const BTrait& trait, const py::object& value,
                           const py::tuple* args) override;
  py::object get_choices(BTraitable& obj, const BTrait& trait) override;
  py::object get_style_sheet(BTraitable& obj, const BTrait& trait) override;
  py::object prepare_value(BTraitable& obj, const BTrait& trait, const py::object& value) override;

  py::list tracked_objects() const;
  void update(const BTraitableProcessorSetValueTracker& other);
  void clear();

 private:
  void record(const BTraitable& obj);

  BTraitableProcessor* m_wrapped;
  py::object m_wrapped_object;  // keeps the wrapped processor alive when Python owns it
  std::vector<py::object> m_tracked;
  std::unordered_set<const BTraitable*> m_tracked_set;
};

}  // namespace vorn
