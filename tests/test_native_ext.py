"""Another extension module linking the kernel library: one shared library instance, shared
process-wide state, shared Python wrappers, and native errors that cross the module boundary."""

from __future__ import annotations

import re

import pytest
import vorn_test_ext as ext

import pyvorn_kernel as k
import vorn


def test_one_kernel_library_serves_both_modules():
    with open("/proc/self/maps") as maps:
        libraries = {line.split()[-1] for line in maps if "libvorn_kernel" in line}
    assert len(libraries) == 1
    assert re.search(r"/vorn_kernel/lib/libvorn_kernel\.so", libraries.pop())


def test_flag_words_natively():
    assert ext.combine_flags(0x1, 0x402) == 0x403
    assert ext.check_flags(0x3, 0x1, 0x2) is False
    assert ext.flags_repr(int(k.BTraitFlags.ID_LIKE)) == "0x402"
    ext.noop_str("baseline")


def test_native_nodes_use_the_configured_null_value():
    chain = ext.Chain(3)
    assert chain.valid_count() == 0
    chain.compute_all("v")
    chain.set_head("w")
    assert chain.valid_count() == 1
    assert chain.tail_is_successor_of_head()


def test_nodes_cross_the_module_boundary_as_the_same_objects():
    child, parent = k.BasicNode.create(4), k.BasicNode.create(4)
    child.add_parent(parent)
    assert ext.parents_in_order(child)[0] is parent
    assert ext.node_type(parent) == 4


def test_process_wide_state_is_shared():
    pc = k.BProcessContext.BPC
    pc.set_topic(0, 11)
    try:
        assert ext.pc_topic(0) == 11
    finally:
        pc.set_topic(0, 0)
    assert ext.dict_get({}, 1) is vorn.XNone


def test_kernel_exceptions_reach_python_through_the_other_module():
    with pytest.raises(ValueError, match="^Unknown topic 3$"):
        ext.pc_topic(3)
    n = k.BasicNode.create(1)
    ext.set_getter_guard(n, True)
    with pytest.raises(RuntimeError, match="^set/invalidate during get"):
        ext.throw_if_getter_guarded(n)
    with pytest.raises(TypeError, match="^node must not be None$"):
        ext.state(None)
