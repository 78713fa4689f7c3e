"""Lifetimes across the Python boundary: what the kernel hands out stays usable, what Python made
goes with its Python object, per-thread state goes with its thread, and the interpreter exits
cleanly with everything still alive."""

from __future__ import annotations

import gc
import threading
import weakref

import pyvorn_kernel as k
from engine_support import BTP, addr, assert_clean_exit, native, on_graph, run_python
from vorn.traitable import ID, Traitable, trait

ext = native()


class L(Traitable):
    key: str = trait(ID)
    b: int = 1
    a: int = trait()

    def a_get(self):
        return self.b + 1


def run_thread(fn):
    t = threading.Thread(target=fn)
    t.start()
    t.join()
    # What the thread left behind is released on this (the main) thread soon after, through a
    # pending call that runs between bytecodes.
    for _ in range(3):
        gc.collect()


def test_an_identity_outlives_the_dropped_object():
    tid = L(key="xid").xid()
    gc.collect()
    assert tid.class_name() == "L" and tid.id().value == "xid"


def test_caches_outlive_their_dropped_processors():
    cache = on_graph().cache()
    root_default = BTP.create_root().default_cache()
    gc.collect()
    assert ext.cache_alive(addr(cache)) and ext.cache_alive(addr(root_default))
    obj = L(key="c")
    assert "c" in {i.value for i in cache.object_ids_by_class(L.s_bclass)}  # from the default cache
    assert {i.value for i in root_default.object_ids_by_class(L.s_bclass)} == set()
    address = addr(cache)
    del cache
    gc.collect()
    assert not ext.cache_alive(address)  # the processor went with the last reference
    del obj


def test_a_shared_cache_keeps_its_owner_alive():
    owner = on_graph()
    with owner:
        sharer = BTP.create(1, -1, -1, True, False)
    cache = sharer.cache()
    address = addr(owner.cache())
    del owner, sharer
    gc.collect()
    assert ext.cache_alive(address) and addr(cache) == address
    del cache
    gc.collect()
    assert not ext.cache_alive(address)


def test_processors_and_objects_go_with_their_python_objects():
    p = on_graph()
    ref, address = weakref.ref(p), addr(p.cache())
    with p:
        obj = L(key="gone")
        assert obj.a == 2
    del p
    gc.collect()
    assert ref() is None and not ext.cache_alive(address)
    obj_ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert obj_ref() is None


def test_the_current_processor_of_an_ended_thread_stays_usable():
    seen = {}

    def work():
        seen["default"] = BTP.current()
        p = on_graph()
        p.begin_using()  # never ended
        seen["entered"] = weakref.ref(p)
        seen["entered_cache"] = addr(p.cache())

    run_thread(work)
    gc.collect()
    default = seen.pop("default")
    assert default.flags() == 0 and addr(default.cache()) == addr(BTP.current().cache())
    assert seen["entered"]() is None and not ext.cache_alive(seen["entered_cache"])

    holder = {}
    run_thread(lambda: holder.setdefault("ref", weakref.ref(BTP.current())))
    gc.collect()
    assert holder["ref"]() is None  # the thread's default processor went with the thread


def test_a_processor_seen_inside_a_temporary_scope_stays_usable():
    seen = []

    class Watch(Traitable):
        key: str = trait(ID)

        def key_set(self, t, value):
            seen.append(BTP.current())  # the processor that initializes this object
            return self.raw_set_trait_value(t, value)

    Watch(key="w")
    gc.collect()
    assert seen and seen[0].flags() == BTP.current().flags()
    assert addr(seen[0].cache()) == addr(BTP.current().cache())


def test_a_processor_seen_inside_a_temporary_scope_refuses_use_after_its_cache_went():
    seen = []

    class Seen(Traitable):
        key: str = trait(ID)

        def key_set(self, t, value):
            seen.append(BTP.current())
            return self.raw_set_trait_value(t, value)

    owner = BTP.create(1, -1, -1, True, False)  # owns a child cache
    with owner:
        Seen(key="s")
    del owner
    gc.collect()
    scoped = seen.pop()
    for use in (lambda: scoped.cache(), lambda: scoped.begin_using(), lambda: scoped.__enter__()):
        try:
            use()
        except RuntimeError as e:
            assert "cache no longer exists" in str(e)
        else:
            raise AssertionError("a processor over a released cache was usable")


def test_an_open_upward_deps_off_keeps_its_processor():
    p = on_graph()
    ref = weakref.ref(p)
    with p:
        u = k.UpwardDepsOff()
        u.begin_using()
    del p
    gc.collect()
    assert ref() is not None
    u.end_using()
    del u
    gc.collect()
    assert ref() is None


def test_the_interpreter_exits_cleanly_with_everything_alive():
    result = run_python("""
        import threading
        import pyvorn_kernel as k
        import vorn
        from vorn.traitable import ID, Traitable, trait

        BTP = k.BTraitableProcessor

        class A(Traitable):
            key: str = trait(ID)
            b: int = 1
            a: int = trait()

            def a_get(self):
                return self.b + 1

        x = A(key="1")
        x.a
        graph = BTP.create(1, -1, -1, False, False)
        graph.begin_using()
        y = A(key="2")
        y.a
        y.b = 5
        root = BTP.create_root()
        root.begin_using()
        z = A(key="3")
        z.b = 2
        interactive = BTP.create_interactive()
        interactive.begin_using()
        temp = A()
        temp.a
        tracker = k.BTraitableProcessorSetValueTracker()
        tracker.begin_using()
        temp.b = 3
        off = k.UpwardDepsOff()
        off.begin_using()
        cache = BTP.current().cache()
        tid = z.xid()

        def work():
            p = BTP.create(1, -1, -1, False, False)
            p.begin_using()
            A(key="t").a
            globals()["kept"] = BTP.current()

        t = threading.Thread(target=work)
        t.start()
        t.join()
        daemon = threading.Thread(target=lambda: BTP.current().begin_using(), daemon=True)
        daemon.start()
    """)
    assert_clean_exit(result)
