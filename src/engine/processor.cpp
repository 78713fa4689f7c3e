// BTraitableProcessor: making processors, the thread's processor stack, value setting and checks.
#include <vorn/cache.hpp>
#include <vorn/error.hpp>
#include <vorn/flags.hpp>
#include <vorn/linkage.hpp>
#include <vorn/nodes.hpp>
#include <vorn/trait.hpp>
#include <vorn/traitable.hpp>
#include <vorn/traitable_class.hpp>
#include "engine/detail/processor_modes.hpp"
#include "linkage/detail/hash_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vorn {

// The mode of the processor each thread makes when its stack has nothing on top.
ProcessorMode BTraitableProcessor::s_default_type = ProcessorMode::PLAIN;

namespace {

// -1 keeps the current bit, 1 sets it, anything else clears it.
ProcessorMode adjust(ProcessorMode mode, ProcessorMode bit, int request) {
  // With mode ON_GRAPH|DEBUG, a request of 0 for DEBUG gives ON_GRAPH, 1 leaves both bits, and -1
  // returns mode untouched.
  if (request < 0) return mode;
  return request == 1 ? (mode | bit) : (mode & ~bit);
}

std::unique_ptr<XCache> new_child_cache(XCache* parent, NodeKind node_type) {
  // The new cache is made with parent as its parent; the node kind sets what kind of node it makes
  // by default.
  auto cache = std::make_unique<XCache>(parent);
  cache->set_default_node_type(node_type);
  return cache;
}

// Python's str() of the object, as a UTF-8 std::string.
std::string str_of(const py::handle& o) { return py::str(o).cast<std::string>(); }

}  // namespace

// ---- lifetime ----------------------------------------------------------------------------

BTraitableProcessor::BTraitableProcessor() = default;

// A copy shares the cache pointer and flags but not m_owned_cache, so it never frees the cache it
// uses.
BTraitableProcessor::BTraitableProcessor(const BTraitableProcessor& other)
    : m_cache(other.m_cache), m_own_default_cache(other.m_own_default_cache), m_flags(other.m_flags) {}

BTraitableProcessor::~BTraitableProcessor() {
  m_owned_cache.reset();  // the cache goes first, while the rest of the processor is intact
}

void BTraitableProcessor::use_own_cache(std::unique_ptr<XCache> cache) {
  // m_cache is taken from the pointer before it moves into m_owned_cache.
  m_cache = cache.get();
  m_owned_cache = std::move(cache);
}

BTraitableProcessor::ExecStack& BTraitableProcessor::exec_stack() {
  const std::uint64_t thread = ThreadContext::current_context().serial;
  // The first thread to ask owns the inline stack; others go through the slower lookup.
  if (thread == m_exec_thread) return m_exec_stack;
  return other_exec_stack(thread);
}

BTraitableProcessor::ExecStack& BTraitableProcessor::other_exec_stack(std::uint64_t thread) {
  // 0 marks the inline stack as unclaimed, so the first caller takes it.
  if (m_exec_thread == 0) {
    m_exec_thread = thread;
    return m_exec_stack;
  }
  for (auto& other : m_other_exec_stacks) {
    // Linear search; each thread gets at most one entry.
    if (other->thread == thread) return other->stack;
  }
  // The stacks left by threads that ended are dropped (an UpwardDepsOff finds its stack again by
  // thread, so none keeps a pointer to a dropped one).
  auto left = [](const std::unique_ptr<ThreadExecStack>& s) {
    return s->stack.empty() && !thread_context_alive(s->thread);
  };
  // Pruning happens only here, when a new thread needs a stack; a stack still holding entries is
  // kept even if its thread ended.
  m_other_exec_stacks.erase(std::remove_if(m_other_exec_stacks.begin(), m_other_exec_stacks.end(), left),
                            m_other_exec_stacks.end());
  // Each stack sits behind a unique_ptr, so references handed out earlier stay valid when the
  // vector grows or other entries are pruned.
  m_other_exec_stacks.push_back(std::make_unique<ThreadExecStack>(ThreadExecStack{thread, ExecStack()}));
  return m_other_exec_stacks.back()->stack;
}

BTraitableProcessor::ExecStack* BTraitableProcessor::find_exec_stack(std::uint64_t thread) noexcept {
  // Unlike exec_stack, never creates a stack: nullptr when this thread has none.
  if (thread == m_exec_thread) return &m_exec_stack;
  for (auto& other : m_other_exec_stacks) {
    if (other->thread == thread) return &other->stack;
  }
  return nullptr;
}

XCache* BTraitableProcessor::default_cache() const noexcept {
  // Falls back to the global default cache when the processor has none of its own.
  return m_own_default_cache ? m_own_default_cache : XCache::default_cache();
}

// ---- making processors ----------------------------------------------------------------------------

BTraitableProcessor::Owned BTraitableProcessor::create_raw(ProcessorMode mode) {
  Owned p;
  // The three PROC_TYPE bits pick the class: by the case values 4 selects on graph, 2 converting
  // and 1 debug, so 5 gives OnGraphNoConvertDebug; default covers 7.
  switch (bits(mode & PROC_TYPE)) {
    case 0:
      p = std::make_unique<OffGraphNoConvertNoDebug>();
      break;
    case 1:
      p = std::make_unique<OffGraphNoConvertDebug>();
      break;
    case 2:
      p = std::make_unique<OffGraphConvertNoDebug>();
      break;
    case 3:
      p = std::make_unique<OffGraphConvertDebug>();
      break;
    case 4:
      p = std::make_unique<OnGraphNoConvertNoDebug>();
      break;
    case 5:
      p = std::make_unique<OnGraphNoConvertDebug>();
      break;
    case 6:
      p = std::make_unique<OnGraphConvertNoDebug>();
      break;
    default:
      p = std::make_unique<OnGraphConvertDebug>();
      break;
  }
  // The full mode is stored, including any bits outside PROC_TYPE.
  p->m_flags = mode;
  return p;
}

BTraitableProcessor::Owned BTraitableProcessor::create(int on_graph, int convert_values, int debug,
                                                       bool use_parent_cache, bool use_default_cache) {
  BTraitableProcessor& cur = current();
  // Each request is -1 to inherit, 1 to set, anything else to clear, applied to the current
  // processor's flags.
  ProcessorMode mode = adjust(cur.flags(), ON_GRAPH, on_graph);
  mode = adjust(mode, CONVERT_VALUES, convert_values);
  mode = adjust(mode, DEBUG, debug);
  Owned p = create_raw(mode);
  // The own default cache is inherited, so processors made under a root keep that root's cache as
  // their default.
  p->m_own_default_cache = cur.m_own_default_cache;
  if (any(mode & ON_GRAPH)) {
    // With on_graph=1, use_parent_cache shares the current cache only when the current processor
    // is on graph too; otherwise a new child cache of graph nodes is made under it.
    if (use_parent_cache && cur.flags_on(ON_GRAPH)) {
      p->use_cache(cur.cache());
    } else {
      p->use_own_cache(new_child_cache(cur.cache(), NodeKind::BASIC_GRAPH));
    }
  } else if (use_default_cache) {
    p->use_cache(cur.m_own_default_cache ? cur.m_own_default_cache : XCache::default_cache());
  } else if (use_parent_cache && !cur.flags_on(ON_GRAPH)) {
    p->use_cache(cur.cache());
  } else {
    p->use_own_cache(new_child_cache(cur.cache(), NodeKind::BASIC));
  }
  return p;
}

BTraitableProcessor::Owned BTraitableProcessor::change_mode(int convert_values, int debug, bool use_default_cache) {
  // Keeps the current on-graph setting and shares the current cache where create allows it.
  return create(-1, convert_values, debug, true, use_default_cache);
}

BTraitableProcessor::Owned BTraitableProcessor::create_interactive() {
  BTraitableProcessor& cur = current();
  // Setting all PROC_TYPE bits gives the on-graph, converting, debug class.
  Owned p = create_raw(cur.flags() | PROC_TYPE);
  p->m_own_default_cache = cur.m_own_default_cache;
  p->use_own_cache(new_child_cache(cur.cache(), NodeKind::BASIC_GRAPH));
  // Added after create_raw, so the stored mode carries EMPTY_OBJ_ALLOWED as well.
  p->m_flags |= EMPTY_OBJ_ALLOWED;
  return p;
}

BTraitableProcessor::Owned BTraitableProcessor::create_root() {
  BTraitableProcessor& cur = current();
  const ProcessorMode mode = cur.flags();
  Owned p = create_raw(mode);
  // A cache with no parent, kind chosen by the current mode; it also becomes the processor's own
  // default cache, which processors created under it inherit.
  p->use_own_cache(new_child_cache(nullptr, any(mode & ON_GRAPH) ? NodeKind::BASIC_GRAPH : NodeKind::BASIC));
  p->m_own_default_cache = p->own_cache();
  return p;
}

BTraitableProcessor::Owned BTraitableProcessor::create_with_cache(XCache* cache, ProcessorMode mode) {
  BTraitableProcessor& cur = current();
  // On graph is read from the cache's default node kind; only DEBUG and CONVERT_VALUES come from
  // mode.
  const ProcessorMode graph = cache->default_node_type() == NodeKind::BASIC_GRAPH ? ON_GRAPH : PLAIN;
  Owned p = create_raw(graph | (mode & (DEBUG | CONVERT_VALUES)));
  p->m_own_default_cache = cur.m_own_default_cache;
  // Used, not owned, so this processor never frees the cache.
  p->use_cache(cache);
  return p;
}

BTraitableProcessor::Owned BTraitableProcessor::create_default() {
  Owned p = create_raw(s_default_type);
  // On graph the default processor evaluates in graph nodes of the default cache.
  if (any(s_default_type & ON_GRAPH) && XCache::default_cache()->default_node_type() < NodeKind::BASIC_GRAPH) {
    // The default cache is only upgraded when its node kind is below BASIC_GRAPH, never
    // downgraded.
    XCache::default_cache()->set_default_node_type(NodeKind::BASIC_GRAPH);
  }
  p->use_cache(XCache::default_cache());
  return p;
}

BTraitableProcessor& BTraitableProcessor::current() {
  ThreadContext& ctx = ThreadContext::current_context();
  // A null on top of the stack counts as nothing on top.
  if (!ctx.processors.empty() && ctx.processors.back() != nullptr) return *ctx.processors.back();
  // The default processor is made once per thread and owned by its holder in the thread context.
  if (!ctx.default_processor) ctx.default_processor = std::make_unique<NativeProcessorHolder>(create_default());
  BTraitableProcessor* p = ctx.default_processor->get();
  // Pushed, so later calls find it on top.
  ctx.processors.push_back(p);
  return *p;
}

py::object BTraitableProcessor::python_object(BTraitableProcessor& p) {
  // A processor held by the kernel goes through its holder, which keeps at most one owning Python
  // object.
  if (p.m_holder != nullptr) return p.m_holder->python_object();
  return py::cast(&p, py::return_value_policy::reference);  // Python owns it: its own object
}

// ---- kernel-owned processors ----------------------------------------------------------------------------

NativeProcessorHolder::NativeProcessorHolder(BTraitableProcessor::Owned p) noexcept : m_processor(p.release()) {
  // Back-link so python_object routes through this holder.
  m_processor->m_holder = this;
}

NativeProcessorHolder::~NativeProcessorHolder() {
  if (m_processor == nullptr) return;  // its Python reference was handed over
  // The back-link is cleared only if it still points here.
  if (m_processor->m_holder == this) m_processor->m_holder = nullptr;
  if (!m_object) {
    // Never handed to Python: the holder frees it directly.
    delete m_processor;
    return;
  }
  if (!Py_IsInitialized()) {
    // Interpreter gone: the reference is given up without a decref.
    m_object.release();
    return;
  }
  m_object = py::object();  // the processor lives on while Python still refers to it
}

py::object NativeProcessorHolder::python_object() {
  if (m_object) return m_object;
  // Records the cache serials before Python gets the object, so check_caches_alive can later tell
  // whether those caches still exist.
  m_processor->remember_caches();
  // take_ownership gives the processor's lifetime to the Python object.
  py::object o = py::cast(m_processor, py::return_value_policy::take_ownership);
  // The object is kept only when pybind11 marks the instance as owning the processor.
  if (reinterpret_cast<py::detail::instance*>(o.ptr())->owned) m_object = o;
  return o;
}

py::object NativeProcessorHolder::take_python_reference() noexcept {
  if (!m_object) return py::object();  // still the kernel's own: deleting it touches no Python object
  // Detaches fully, so the holder's destructor returns at once and the processor no longer routes
  // through it.
  m_processor->m_holder = nullptr;
  m_processor = nullptr;
  return std::move(m_object);
}

void BTraitableProcessor::remember_caches() noexcept {
  // 0 means there is no cache to check later.
  m_cache_serial = m_cache ? m_cache->serial() : 0;
  m_default_cache_serial = m_own_default_cache ? m_own_default_cache->serial() : 0;
}

void BTraitableProcessor::check_caches_alive() const {
  // Only caches whose serial was recorded are checked; either one gone is an error.
  bool cache_gone = m_cache_serial != 0 && !XCache::is_alive(m_cache, m_cache_serial);
  bool default_gone = m_default_cache_serial != 0 && !XCache::is_alive(m_own_default_cache, m_default_cache_serial);
  if (cache_gone || default_gone) {
    throw runtime_error("this BTraitableProcessor's cache no longer exists (its owner was released)");
  }
}

// ---- use ----------------------------------------------------------------------------

void BTraitableProcessor::begin_using() {
  ThreadContext& ctx = ThreadContext::current_context();
  // Only a cache this processor owns is pushed, so the thread's current cache changes only under
  // processors with a cache of their own.
  if (m_owned_cache && m_cache) ctx.caches.push_back(m_cache);
  ctx.processors.push_back(this);
}

void BTraitableProcessor::end_using() {
  ThreadContext& ctx = ThreadContext::current_context();
  // Nothing to pop: returns quietly.
  if (ctx.processors.empty()) return;
  BTraitableProcessor* removed = ctx.processors.back();
  ctx.processors.pop_back();
  // The top is popped before the check, so on a mismatch it is still removed and the thrown error
  // leaves the cache stack untouched.
  if (removed != this) throw value_error("Mismanaged XControl block");
  // Mirrors the push condition in begin_using.
  if (m_owned_cache && m_cache && !ctx.caches.empty()) ctx.caches.pop_back();
}

// ---- queries ----------------------------------------------------------------------------

namespace {

// The node of (obj, t[, args]) in the cache, if any: one lookup for both forms of each query.
BasicNode* node_in(const XCache* cache, const BTraitable& obj, const BTrait& t, const py::tuple* args) {
  if (cache == nullptr) return nullptr;
  // One lookup form per query, chosen by whether arguments were given.
  return args ? cache->find_node(obj.tid(), &t, *args) : cache->find_node(obj.tid(), &t);
}

}  // namespace

bool BTraitableProcessor::is_valid(const BTraitable& obj, const BTrait& t, const py::tuple* args) const {
  BasicNode* node = node_in(m_cache, obj, t, args);
  // A missing node counts as neither valid nor set.
  return node && node->is_valid();
}

bool BTraitableProcessor::is_set(const BTraitable& obj, const BTrait& t, const py::tuple* args) const {
  BasicNode* node = node_in(m_cache, obj, t, args);
  return node && node->is_set();
}

// The base processor finds no dependencies.
py::dict BTraitableProcessor::find_dependencies(BTraitable&, const BTrait&, const py::dict&) { return py::dict(); }

void BTraitableProcessor::check_value(const BTraitable& obj, const BTrait& t, const py::object& value) {
  // An accepted type ends the check; otherwise the message shows class, trait, data type and
  // value.
  if (t.wrapper_f_is_acceptable_type(obj, PyLinkage::type(value))) return;
  throw type_error(fmt::format("{}.{} ({}) - invalid value '{}'", obj.my_class()->cpp_name(), t.cpp_name(),
                               str_of(t.data_type()), str_of(value)));
}

void BTraitableProcessor::export_nodes() { m_cache->export_nodes(); }

void BTraitableProcessor::share_values() {
  // Fails unless on graph, owning its cache, and that cache has a parent.
  if (!flags_on(ON_GRAPH) || !m_owned_cache || m_cache == nullptr || m_cache->parent() == nullptr) {
    throw value_error(
        "share_values needs an on-graph processor with a child cache of its own "
        "(on_graph=1, use_parent_cache=False, use_default_cache=False)");
  }
  m_cache->enable_value_sharing();
}

std::string BTraitableProcessor::repr() const {
  return fmt::format("<BTraitableProcessor object at 0x{:x}>", reinterpret_cast<std::uintptr_t>(this));
}

// ---- setting values ----------------------------------------------------------------------------

py::object BTraitableProcessor::set_trait_value(BTraitable& obj, const BTrait& t, const py::object& value,
                                                const py::tuple* args) {
  // A value with arguments is never an identity value: only the plain form is checked.
  if (args == nullptr && t.flags_on(TraitFlags::ID) && obj.tid().is_valid() && m_cache) {
    // Only for the plain form, a valid object id and a cache: there an identity trait already set
    // cannot be set again.
    BasicNode* node = m_cache->find_node(obj.tid(), &t);
    if (node && node->is_set()) {
      // The message says ID_LIKE only when all ID_LIKE bits are set.
      const bool id_like = (t.flags() & TraitFlags::ID_LIKE) == TraitFlags::ID_LIKE;
      throw value_error(fmt::format("{}.{} ({}) - cannot change {} trait value from '{}' to '{}'",
                                    obj.my_class()->cpp_name(), t.cpp_name(), str_of(t.data_type()),
                                    id_like ? "ID_LIKE" : "ID", str_of(get_value(obj, t)), str_of(value)));
    }
  }
  // The value is prepared before either path.
  py::object v = prepare_value(obj, t, value);
  // Without a custom setter the prepared value is stored directly.
  if (t.custom_f_set().is_none()) return raw_set_value(obj, t, v, args);
  // On graph the custom setter runs with an UpwardDepsOff block open, closed when the scope ends.
  UpwardDepsOffScope scope(*this);
  return t.wrapper_f_set(obj, v, args);
}

// ---- UpwardDepsOff ----------------------------------------------------------------------------

BTraitableProcessor::ExecStack* UpwardDepsOff::stack() const noexcept {
  // The stack is looked up by thread on each use rather than kept as a pointer.
  return m_owner ? m_owner->find_exec_stack(m_thread) : nullptr;
}

UpwardDepsOff::~UpwardDepsOff() {
  if (!m_dummy) return;  // (m_processor, declared first, is released last)
  // Still open at destruction: the dummy is removed wherever it is in the stack, not only from the
  // top.
  if (BTraitableProcessor::ExecStack* s = stack()) {
    auto it = std::find(s->begin(), s->end(), m_dummy.get());
    if (it != s->end()) s->erase(it);
  }
  // Its links are cut in either case.
  m_dummy->unlink();
}

void UpwardDepsOff::begin_using() {
  if (m_dummy) throw runtime_error("Mismanaged UpwardDepsOff block");  // already open
  BTraitableProcessor& p = BTraitableProcessor::current();
  BTraitableProcessor::ExecStack& s = p.exec_stack();
  m_owner = &p;
  // The thread serial is kept so stack() finds the same stack later, even from the destructor.
  m_thread = ThreadContext::current_context().serial;
  // A fresh graph node with no links becomes the top of this thread's execution stack for the
  // block.
  m_dummy = std::make_unique<BasicGraphNode>();
  s.push_back(m_dummy.get());
}

void UpwardDepsOff::end_using() {
  BTraitableProcessor::ExecStack* s = stack();
  // The block must close on the stack it opened, with its dummy still on top.
  if (s == nullptr || s->empty() || !m_dummy || s->back() != m_dummy.get()) {
    throw runtime_error("Mismanaged UpwardDepsOff block");
  }
  s->pop_back();
  m_dummy->unlink();
  m_dummy.reset();
  m_owner = nullptr;
  // The processor's Python reference is dropped last.
  m_processor = py::object();
}

UpwardDepsOffScope::UpwardDepsOffScope(const BTraitableProcessor& p) {
  // Off graph the scope does nothing.
  if (!p.flags_on(BTraitableProcessor::ON_GRAPH)) return;
  m_off.begin_using();
}

UpwardDepsOffScope::~UpwardDepsOffScope() = default;  // the UpwardDepsOff cleans up after itself

// ---- temporary processor scope ----------------------------------------------------------------------------

TemporaryProcessorScope::TemporaryProcessorScope(XCache* cache, ProcessorMode mode)
    : m_holder(BTraitableProcessor::create_with_cache(cache, mode)) {
  // Pushed directly, not through begin_using, so no cache is pushed.
  ThreadContext::current_context().processors.push_back(m_holder.get());
}

TemporaryProcessorScope::~TemporaryProcessorScope() {
  auto& stack = ThreadContext::current_context().processors;
  // Removes the most recent occurrence even if it is no longer on top; next(it).base() is the
  // forward iterator to that same element.
  auto it = std::find(stack.rbegin(), stack.rend(), m_holder.get());
  if (it != stack.rend()) stack.erase(std::next(it).base());
}

// ---- thread context ----------------------------------------------------------------------------

ThreadContext::ThreadContext()
    : thread_id(static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()))) {
  register_thread_context(this);
}

namespace {

// The Python references a thread leaves behind. They are released on the main thread, under the
// interpreter lock, through a pending call: a thread that ends must never wait for the lock, since
// the interpreter may be finalising (and would then stop the thread in the middle of a destructor).
struct ThreadLeftovers {
  std::vector<py::object> objects;
  decltype(ThreadContext::ids_in_progress) ids;
};

// Run by the interpreter on the main thread; deleting the bundle drops its references under the
// lock, and 0 reports success.
int release_leftovers(void* leftovers) {
  delete static_cast<ThreadLeftovers*>(leftovers);
  return 0;
}

}  // namespace

ThreadContext::~ThreadContext() {
  // Unregistered before anything is released.
  unregister_thread_context(this);
  processors.clear();
  caches.clear();
  // entered and ids_in_progress move into a heap bundle that outlives the thread.
  auto* left = new ThreadLeftovers{std::move(entered), std::move(ids_in_progress)};
  if (default_processor) {
    // A processor still owned here is deleted at once (it holds no Python reference); one that
    // Python owns is released with the rest.
    py::object o = default_processor->take_python_reference();
    // Only a Python-owned default processor adds a reference; one the holder still owns is freed
    // by reset.
    if (o) left->objects.push_back(std::move(o));
    default_processor.reset();
  }
  // Nothing needs the lock: the bundle is freed here.
  if (left->objects.empty() && left->ids.empty()) {
    delete left;
    return;
  }
  const bool python_alive = Py_IsInitialized() && !Py_IsFinalizing();
  // Py_AddPendingCall returns 0 when the call is scheduled; the bundle then belongs to
  // release_leftovers.
  if (python_alive && Py_AddPendingCall(release_leftovers, left) == 0) return;
  // The interpreter is gone or going (or refuses the call): the references are never released.
}

XCache* ThreadContext::current_cache() const noexcept {
  return caches.empty() ? XCache::default_cache() : caches.back();
}

ThreadContext& ThreadContext::current_context() {
  // A raw pointer in the initial-exec TLS model, checked first on each call.
  static thread_local ThreadContext* fast __attribute__((tls_model("initial-exec"))) = nullptr;
  if (fast != nullptr) return *fast;
  // The unique_ptr owns the context and destroys it at thread exit; it is made on each thread's
  // first call.
  static thread_local std::unique_ptr<ThreadContext> owner(new ThreadContext());
  fast = owner.get();
  return *fast;
}

// ---- set-value tracker ----------------------------------------------------------------------------

BTraitableProcessorSetValueTracker::BTraitableProcessorSetValueTracker()
    : m_wrapped(&current()), m_wrapped_object(python_object(*m_wrapped)) {
  // Copies the wrapped processor's cache and flags so the tracker's own queries see the same
  // state; m_wrapped_object holds a Python reference to the wrapped processor.
  m_cache = m_wrapped->cache();
  m_own_default_cache = m_wrapped->own_default_cache();
  m_flags = m_wrapped->flags();
}

// Stack lookups go to the wrapped processor, so UpwardDepsOff blocks opened through the tracker
// use its stacks.
BTraitableProcessor::ExecStack& BTraitableProcessorSetValueTracker::exec_stack() { return m_wrapped->exec_stack(); }
BTraitableProcessor::ExecStack* BTraitableProcessorSetValueTracker::find_exec_stack(std::uint64_t thread) noexcept {
  return m_wrapped->find_exec_stack(thread);
}

void BTraitableProcessorSetValueTracker::record(const BTraitable& obj) {
  // Deduplicated by object address; the Python objects stay in first-set order.
  if (m_tracked_set.insert(&obj).second) m_tracked.push_back(obj.py_self());
}

py::object BTraitableProcessorSetValueTracker::set_trait_value(BTraitable& obj, const BTrait& t,
                                                               const py::object& value, const py::tuple* args) {
  // Sets of identity traits are not recorded; every set still goes to the wrapped processor.
  if (!t.flags_on(TraitFlags::ID)) record(obj);
  return m_wrapped->set_trait_value(obj, t, value, args);
}
void BTraitableProcessorSetValueTracker::invalidate_value(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  m_wrapped->invalidate_value(obj, t, args);
}
py::object BTraitableProcessorSetValueTracker::get_value(BTraitable& obj, const BTrait& t, const py::tuple* args) {
  return m_wrapped->get_value(obj, t, args);
}
py::object BTraitableProcessorSetValueTracker::raw_set_value(BTraitable& obj, const BTrait& t, const py::object& value,
                                                             const py::tuple* args) {
  return m_wrapped->raw_set_value(obj, t, value, args);
}
py::object BTraitableProcessorSetValueTracker::get_choices(BTraitable& obj, const BTrait& t) {
  return m_wrapped->get_choices(obj, t);
}
py::object BTraitableProcessorSetValueTracker::get_style_sheet(BTraitable& obj, const BTrait& t) {
  return m_wrapped->get_style_sheet(obj, t);
}
py::object BTraitableProcessorSetValueTracker::prepare_value(BTraitable& obj, const BTrait& t,
                                                             const py::object& value) {
  return m_wrapped->prepare_value(obj, t, value);
}

py::list BTraitableProcessorSetValueTracker::tracked_objects() const {
  struct Hash {
    // Objects are compared by the value of their TIDs, not by address.
    std::size_t operator()(const TID* t) const noexcept { return static_cast<std::size_t>(t->hash()); }
  };
  struct Eq {
    bool operator()(const TID* a, const TID* b) const { return *a == *b; }
  };
  HashSet<const TID*, Hash, Eq> seen;
  py::list out;
  for (const py::object& o : m_tracked) {
    const BTraitable& obj = o.cast<const BTraitable&>();
    // Two distinct objects with equal TIDs give one entry, the first recorded.
    if (seen.insert(&obj.tid()).second) out.append(o);
  }
  return out;
}

void BTraitableProcessorSetValueTracker::update(const BTraitableProcessorSetValueTracker& other) {
  // Merges the other tracker's objects in its order, skipping those already recorded here.
  for (const py::object& o : other.m_tracked) record(o.cast<const BTraitable&>());
}

void BTraitableProcessorSetValueTracker::clear() {
  // Both containers are cleared together, so the list and the set stay in step.
  m_tracked.clear();
  m_tracked_set.clear();
}

}  // namespace vorn
