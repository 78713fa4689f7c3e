"""Nucleus records from storage may be corrupted or hostile: they must end in clean Python errors.

Clean outcomes of a malformed record (``CLEAN``):
- the kernel's own TypeError, ValueError and RecursionError;
- what the framework's Python class lookup (``PackageRefactoring.find_class``) raises for a class
  id that names nothing: ImportError (no such module) and AttributeError (no such name);
- OverflowError from ``complex()`` given an int payload beyond the float range.
A plain RuntimeError, SystemError, MemoryError or a crash is a fault.
"""

from __future__ import annotations

import datetime
import pickle
import subprocess
import sys
import textwrap
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pyvorn_kernel import BNucleus as N
from test_nucleus import PLAIN, Point, same, ser
from vorn import Nucleus

CLEAN = (TypeError, ValueError, RecursionError, ImportError, AttributeError, OverflowError)


def read_cleanly(fn, record):
    try:
        fn(record)
    except CLEAN:
        pass


# ---- fuzz ------------------------------------------------------------------------------------------

TAGS = ["_type", "_cls", "_obj", "_keys", "_vals", "_nx", "_dt", "_pkl", "_id", "_rev"]
# Class ids: readable ones, ones the lookup refuses, and classes without a reader. No random text
# reaches the lookup as a module name (text below has no ":"), so nothing unexpected is imported.
CLASS_IDS = [
    "builtins:int", "builtins:str", "builtins:bool", "builtins:tuple", "builtins:list",
    "builtins:dict", "builtins:complex", "builtins:type", "builtins:NoneType", "builtins:object",
    "builtins:set", "datetime:date", "datetime:datetime", "numpy:float64", "test_nucleus:Point",
    "nocolon", ":x", "x:", "no_such_module_for_vorn:X", "builtins:NoSuchThing", "os:sep",
]
PICKLES = [pickle.dumps(v) for v in (1, True, "s", (1, 2), {3}, [None])]

TEXT = st.text(alphabet=st.characters(blacklist_characters=":"), max_size=12)
LEAF = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=10 ** 300, max_value=10 ** 400),
    st.floats(), TEXT, st.sampled_from(TAGS + CLASS_IDS), st.binary(max_size=12), st.dates(),
    st.sampled_from(PICKLES), st.sampled_from(PICKLES).flatmap(lambda p: st.integers(0, len(p)).map(lambda n: p[:n])),
)
HEADER = st.one_of(st.none(), st.sampled_from(CLASS_IDS), st.integers(), st.lists(st.none(), max_size=1))


def containers(inner):
    return st.one_of(
        st.lists(inner, max_size=5),
        st.tuples(HEADER, st.lists(inner, max_size=4)).map(lambda t: [t[0], *t[1]]),
        st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(st.one_of(st.sampled_from(TAGS), TEXT, st.integers()), inner, max_size=4),
        st.fixed_dictionaries({}, optional={"_type": st.one_of(st.sampled_from(["_nx", "_dt", "_pkl", "_zz"]), inner),
                                            "_cls": st.one_of(st.sampled_from(CLASS_IDS), inner),
                                            "_obj": inner}),
        st.fixed_dictionaries({}, optional={"_keys": inner, "_vals": inner}),
    )


JUNK = st.recursive(LEAF, containers, max_leaves=25)
READERS = [N.deserialize_any, N.deserialize_list, N.deserialize_dict, N.deserialize_type,
           N.deserialize_complex, N.deserialize_date]


@pytest.mark.slow
@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(JUNK)
def test_fuzz_random_records(record):
    for fn in READERS:
        read_cleanly(fn, record)
    if isinstance(record, dict):
        read_cleanly(N.deserialize_record, record)


def corrupt(data, node):
    """One random change somewhere in `node`: drop, replace or nest deeper."""
    if isinstance(node, (dict, list)) and node and data.draw(st.booleans()):
        keys = list(node) if isinstance(node, dict) else list(range(len(node)))
        at = data.draw(st.sampled_from(keys))
        how = data.draw(st.sampled_from(["drop", "junk", "into"]))
        node = dict(node) if isinstance(node, dict) else list(node)
        if how == "drop":
            del node[at]
        elif how == "junk":
            node[at] = data.draw(JUNK)
        else:
            node[at] = corrupt(data, node[at])
        return node
    return data.draw(JUNK)


@pytest.mark.slow
@settings(max_examples=800, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_fuzz_corrupted_valid_records(data):
    record = ser(data.draw(PLAIN))
    for _ in range(data.draw(st.integers(1, 3))):
        record = corrupt(data, record)
    read_cleanly(N.deserialize_any, record)


# ---- nesting -----------------------------------------------------------------------------------------


def nest(depth, wrap, leaf=1):
    v = leaf
    for _ in range(depth):
        v = wrap(v)
    return v


VALUE_NESTS = {
    "list": lambda v: [v],
    "tuple": lambda v: (v, 1),
    "dict": lambda v: {"k": v},
}
RECORD_NESTS = {
    "mixed list": lambda r: [None, r],
    "typed list": lambda r: ["builtins:list", r],
    "dict record": lambda r: {"_keys": ["builtins:str", "k"], "_vals": [None, r]},
    "tuple record": lambda r: {"_type": "_dt", "_cls": "builtins:tuple", "_obj": [None, r]},
}


@pytest.mark.parametrize("kind", VALUE_NESTS)
def test_deep_values_raise_recursion_error(kind):
    with pytest.raises(RecursionError, match="while serializing a nucleus record"):
        ser(nest(100_000, VALUE_NESTS[kind]))
    value = nest(500, VALUE_NESTS[kind])
    assert N.deserialize_any(ser(value)) == value


@pytest.mark.parametrize("kind", RECORD_NESTS)
def test_deep_records_raise_recursion_error(kind):
    with pytest.raises(RecursionError, match="while deserializing a nucleus record"):
        N.deserialize_any(nest(100_000, RECORD_NESTS[kind], leaf=[]))
    N.deserialize_any(nest(500, RECORD_NESTS[kind], leaf=[]))


def test_cycles_raise_recursion_error_and_leave_the_interpreter_sound():
    cyclic_list = [1]
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["me"] = cyclic_dict
    record = [None]
    record.append(record)
    for _ in range(50):
        with pytest.raises(RecursionError):
            ser(cyclic_list)
        with pytest.raises(RecursionError):
            ser(cyclic_dict)
        with pytest.raises(RecursionError):
            N.deserialize_any(record)
    # The nesting count is balanced again: a deep but legal value still goes through.
    value = nest(2000, VALUE_NESTS["list"])
    assert N.deserialize_any(ser(value)) == value


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)


def test_small_thread_stack_gives_recursion_error_not_a_crash():
    result = run_python("""
        import threading, vorn
        from pyvorn_kernel import BNucleus as N
        threading.stack_size(1024 * 1024)
        out = []
        def work():
            v = 1
            for _ in range(9999): v = [v]
            r = 1
            for _ in range(9999): r = [None, r]
            for fn in (lambda: N.serialize_any(value=v, embed=False), lambda: N.deserialize_any(r)):
                try:
                    fn()
                    out.append("ok")
                except RecursionError:
                    out.append("RecursionError")
        t = threading.Thread(target=work); t.start(); t.join()
        print(out)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['RecursionError', 'RecursionError']"


# ---- callbacks that change what is being read ------------------------------------------------------


class Mutator(Nucleus):
    """Its serialize empties the container it is found in (set as `target`)."""

    target = None

    @classmethod
    def serialize(cls, value, embed):
        cls.target.clear()
        return 0

    @classmethod
    def deserialize(cls, payload):
        return "mutator"


def replaced(value):
    """`value` with every Mutator read back as "mutator" (what a round trip should give)."""
    if isinstance(value, Mutator):
        return "mutator"
    if isinstance(value, list):
        return [replaced(v) for v in value]
    if isinstance(value, dict):
        return {k: replaced(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("make", [
    lambda m: ([m, 1, "a", [2]], None),
    lambda m: ([m, m, m], None),
    lambda m: ({"a": m, "b": 2}, None),
    lambda m: ({1: [m, 3], 2: "x"}, 1),
], ids=["mixed list", "typed list", "dict", "inner list"])
def test_containers_emptied_by_a_callback_are_read_as_they_were(make):
    value, inner = make(Mutator())
    Mutator.target = value if inner is None else value[inner]
    expected = replaced(value)
    assert same(N.deserialize_any(ser(value)), expected)
    assert len(Mutator.target) == 0


def test_threads_serialize_independently():
    def work(i, out):
        v = {"i": i, "d": [datetime.date(2024, 1, 1 + i)], "t": (i, str(i)), "p": [Point(i, i)]}
        for _ in range(200):
            back = N.deserialize_any(ser(v))
            if not same(back, v):
                out.append((i, back))

    errors: list = []
    threads = [threading.Thread(target=work, args=(i, errors)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_interpreter_exit_after_use_is_clean():
    result = run_python("""
        import datetime, threading, vorn
        from pyvorn_kernel import BNucleus as N
        v = {"a": [datetime.date(2024, 1, 1), (1, 2), 1j, {3}], "b": [int, None]}
        def work():
            assert N.deserialize_any(N.serialize_any(value=v, embed=False)) == v
        t = threading.Thread(target=work); t.start(); t.join()
        work()
        print("done")
    """)
    assert result.returncode == 0 and result.stdout == "done\n" and result.stderr == ""


class Clearing:
    """A key whose hash empties the list it is read from."""

    target: list = []

    def __hash__(self):
        Clearing.target.clear()
        return 1


def test_a_key_whose_hash_empties_the_record_is_refused_cleanly():
    keys = ["builtins:int", Clearing(), 2, 3]
    Clearing.target = keys
    with pytest.raises(RuntimeError, match="^list changed size during deserialization$"):
        N.deserialize_any({"_keys": keys, "_vals": ["builtins:int", 1, 2, 3]})
