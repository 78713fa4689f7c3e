"""Flag words: BFlags, the trait-flag and save-reference constants."""

from __future__ import annotations

import copy

import pytest

from pyvorn_kernel import BFlags, BSaveRefs, BTraitFlags

TRAIT_FLAGS = {
    "RESERVED": 0x1, "ID": 0x2, "HASH": 0x4, "READONLY": 0x8, "NOT_EMPTY": 0x10, "RUNTIME": 0x20,
    "EMBEDDED": 0x40, "EVAL_ONCE": 0x80, "EXPENSIVE": 0x100, "HIDDEN": 0x200, "ID_LIKE": 0x402,
    "OFFGRAPH_SET": 0x800, "TS_TIME": 0x1000, "TS_USER": 0x2000, "TS": 0x3000,
    "NOT_EMBEDDABLE": 0x4000, "NOT_A_DEPENDENCY": 0x8000,
}
SAVE_REFS = {"NONE": 0, "ALL": 1, "NEW_ONLY": 2}


@pytest.mark.parametrize("cls, table", [(BTraitFlags, TRAIT_FLAGS), (BSaveRefs, SAVE_REFS)])
def test_constant_values(cls, table):
    names = [n for n in vars(cls) if not n.startswith("_")]
    assert sorted(names) == sorted(table)
    for name, value in table.items():
        flags = getattr(cls, name)
        assert type(flags) is BFlags and flags.value() == value


def test_each_read_of_a_constant_is_a_new_value():
    first = BTraitFlags.HIDDEN
    second = BTraitFlags.HIDDEN
    assert first is not second and first == second and hash(first) == hash(second)
    first.set(1)
    assert BTraitFlags.HIDDEN.value() == 0x200


def test_id_like_shares_the_id_bit():
    assert BTraitFlags.ID_LIKE.on(BTraitFlags.ID)
    assert BTraitFlags.ID.on(BTraitFlags.ID_LIKE)
    assert BTraitFlags.ID_LIKE.value() & 0x402 != BTraitFlags.ID.value() & 0x402
    assert BTraitFlags.TS == BTraitFlags.TS_TIME | BTraitFlags.TS_USER


@pytest.mark.parametrize("args, value", [((), 0), ((0x402,), 0x402), ((BFlags(7),), 7),
                                         ((2**64 - 1,), 2**64 - 1)])
def test_constructors(args, value):
    assert BFlags(*args).value() == value


@pytest.mark.parametrize("bad", [-1, 2**64, "1", 1.5])
def test_constructor_refuses_what_does_not_fit_a_word(bad):
    with pytest.raises(TypeError):
        BFlags(bad)


@pytest.mark.parametrize("value, text", [(0, "0x0"), (0x402, "0x402"), (1 << 32, "0x100000000"),
                                         (0xABCDEF, "0xabcdef")])
def test_repr(value, text):
    assert repr(BFlags(value)) == text


def test_modify_in_place():
    f = BFlags(0x1)
    assert f.set(0x6) is None
    assert f.value() == 0x7
    f.reset(BTraitFlags.ID)  # a BFlags is accepted as an integer mask
    assert f.value() == 0x5
    f.set_reset(0x8, 0x8 | 0x1)  # the reset wins for bits in both
    assert f.value() == 0x4
    f.next()
    assert f.value() == 0x8
    top = BFlags(0x8000000000000000)
    top.next()
    assert top.value() == 0


def test_tests_on_off_and_check():
    f = BFlags(0x3)
    assert f.on(BFlags(0x1)) and not f.on(BFlags(0x4))
    assert f.off(BFlags(0x4)) and not f.off(BFlags(0x2))
    assert f.on_off(BFlags(0x1), BFlags(0)) and not f.on_off(BFlags(0x1), BFlags(0x2))
    assert not f.on_off(BFlags(0), BFlags(0))


@pytest.mark.parametrize("flags, on, off, expected", [
    (0x3, 0x1, 0, True), (0x3, 0x1, 0x2, False), (0x3, 0, 0, False), (0x3, 0x4, 0, False),
    (0x3, 0x1, 0x4, True),
])
def test_static_check(flags, on, off, expected):
    assert BFlags.check(flags, on, off) is expected


def test_static_modified():
    assert BFlags.modified(0x1, 0x6, 0x2) == 0x5
    assert BFlags.modified(BTraitFlags.ID_LIKE, BTraitFlags.HIDDEN, BTraitFlags.ID) == 0x600


def test_operators():
    assert BFlags(1) | BFlags(2) == BFlags(3)
    assert BFlags(1) + BFlags(2) == BFlags(3)
    assert BFlags(3) - BFlags(1) == BFlags(2)
    assert BFlags(3) & BFlags(6) == BFlags(2)
    assert BFlags(3) != BFlags(2) and not BFlags(3) != BFlags(3)
    assert int(BFlags(9)) == 9 and [10, 11, 12][BFlags(1)] == 11


@pytest.mark.parametrize("op", ["__or__", "__add__", "__and__", "__sub__", "__eq__", "__ne__"])
def test_operators_refuse_an_integer(op):
    with pytest.raises(TypeError):
        getattr(BFlags(2), op)(2)


def test_equality_with_an_integer_raises():
    with pytest.raises(TypeError):
        BFlags(2) == 2  # noqa: B015
    with pytest.raises(TypeError):
        2 | BFlags(2)


def test_hash_and_deepcopy():
    f = BFlags(1 << 63)
    assert hash(f) == hash(f.value())
    assert len({BFlags(5), BFlags(5), BFlags(6)}) == 2
    twin = copy.deepcopy(f)
    assert twin is not f and twin == f
    twin.set(1)
    assert f.value() == 1 << 63
    assert f.__deepcopy__(memo={}) == f
