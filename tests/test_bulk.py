"""Bulk calculation: calc_values, calc_values_with_args and the aggregating forms."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

import vorn
from pyvorn_kernel import BTraitable
from pyvorn_kernel import BTraitableProcessor as BP
from vorn.traitable import ID, Traitable, trait

calc_values = BTraitable.calc_values
calc_values_with_args = BTraitable.calc_values_with_args
calc_and_aggregate = BTraitable.calc_and_aggregate
calc_and_aggregate_with_args = BTraitable.calc_and_aggregate_with_args


class Square(Traitable):
    side: int = trait(ID)
    area: int = trait()
    scaled: int = trait()
    HOOK = None  # called by area's getter when set

    def area_get(self):
        if Square.HOOK is not None:
            Square.HOOK(self)
        return self.side * self.side

    def scaled_get(self, factor):
        return self.side * factor

    def describe(self, prefix):
        return f"{prefix}{self.side}"


class Circle(Traitable):
    r: int = trait(ID)
    area: int = trait()
    scaled: int = trait()

    def area_get(self):
        return 3 * self.r * self.r

    def scaled_get(self, factor):
        return self.r * factor * 10

    def describe(self, prefix):
        return f"{prefix}circle"


class Plain(Traitable):
    key: str = trait(ID)

    def area(self):  # a method, not a trait
        return -1

    def scaled(self, factor):
        return -factor


@pytest.fixture(autouse=True)
def root():
    Square.HOOK = None
    with vorn.root() as scope:
        yield scope


def squares(n):
    return [Square(side=i) for i in range(1, n + 1)]


def test_calc_values_in_list_order_over_mixed_classes():
    objs = [Square(side=2), Circle(r=1), Square(side=3)]
    assert calc_values(objs, "area") == [4, 3, 9]
    assert calc_values(objs, "area") == [o.get_value("area") for o in objs]
    assert calc_values([], "area") == []
    assert calc_and_aggregate(objs, "area", sum) == 16
    assert calc_and_aggregate(objs, "area", max) == 9
    assert calc_and_aggregate([], "area", list) == []


def test_with_args_mixes_traits_and_methods():
    objs = [Square(side=2), Circle(r=1), Plain(key="p")]
    assert calc_values_with_args(objs, "scaled", 5) == [10, 50, -5]
    assert calc_values_with_args(objs[:2], "area") == calc_values(objs[:2], "area")  # no args
    assert calc_values_with_args([objs[0], objs[2]], "area") == [4, -1]
    assert calc_values_with_args([objs[0]], "describe", "s=") == ["s=2"]  # not a trait at all
    seen = []
    assert calc_and_aggregate_with_args(objs, "scaled", lambda *a: seen.append(a) or 0, 2) == 0
    assert seen == [([4, 20, -2],)]  # the arguments go to the values only


@pytest.mark.parametrize("call, text", [
    (lambda objs: calc_values(objs, "area"), "Plain.area - unknown trait"),
    (lambda objs: calc_values(objs, "nosuch"), "Square.nosuch - unknown trait"),
    (lambda objs: calc_values_with_args(objs, "nosuch", 1), "Square.nosuch - unknown attribute"),
    (lambda objs: calc_and_aggregate(objs, "area", sum), "Plain.area - unknown trait"),
])
def test_unknown_names(call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call([Square(side=2), Plain(key="p")])


@pytest.mark.parametrize("bad, kind", [(None, "NoneType"), (3, "int"), ("s", "str"), (object(), "object")])
def test_elements_that_are_not_traitable_are_refused(bad, kind):
    with pytest.raises(TypeError, match=re.escape(f"calc_values: element 1 is not a traitable object but {kind}")):
        calc_values([Square(side=2), bad], "area")
    with pytest.raises(TypeError, match="element 0 is not a traitable object"):
        calc_values_with_args([bad], "area")


def test_argument_types():
    class Objects(list):
        pass

    assert calc_values(Objects(squares(2)), "area") == [1, 4]
    with pytest.raises(TypeError):
        calc_values(tuple(squares(2)), "area")
    with pytest.raises(TypeError):
        calc_values(squares(2), None)


def test_first_failure_stops_and_keeps_earlier_values_cached():
    objs = squares(3)

    def fail_on_two(sq):
        if sq.side == 2:
            raise LookupError("two")

    Square.HOOK = fail_on_two
    with vorn.graph(new_cache=True):
        with pytest.raises(Exception, match="two"):
            calc_values(objs, "area")
        assert [o.is_valid("area") for o in objs] == [True, False, False]


@pytest.mark.parametrize("change", ["clear", "shrink", "grow"])
def test_a_getter_changing_the_list_works_on_the_list_as_it_was(change):
    """The call reads a snapshot of the list taken when it starts: a getter that changes the list
    changes neither which objects are computed nor the length of the result."""
    objs = squares(6)
    originals = list(objs)
    extra = squares(3)

    def mutate(sq):
        if sq.side != 2:
            return
        if change == "clear":
            objs.clear()
        elif change == "shrink":
            del objs[1:]
        else:
            objs.extend(extra * 100)

    Square.HOOK = mutate
    assert calc_values(objs, "area") == [o.side ** 2 for o in originals]


def test_the_processor_is_fixed_when_the_call_starts():
    objs = squares(4)
    with vorn.graph(new_cache=True):
        second = BP.create(1, -1, -1, False, False)

        def switch(sq):
            if sq.side == 1:
                second.begin_using()

        Square.HOOK = switch
        assert calc_values(objs, "area") == [1, 4, 9, 16]
        assert BP.current() is second
        assert not any(o.is_valid("area") for o in objs)  # second computed nothing
        second.end_using()
        assert all(o.is_valid("area") for o in objs)  # first computed them all


GETTER_ENDS_ITS_PROCESSOR = textwrap.dedent("""
    import gc, sys
    from pyvorn_kernel import BTraitable, BTraitableProcessor as BP
    from vorn.traitable import Traitable

    class C(Traitable):
        v: int = 0

        def v_get(self):
            BP.current().end_using()  # drops the only reference to the processor
            gc.collect()
            return [7] * 100

    objs = [C() for _ in range(5)]
    BP.create(1, -1, -1, False, False).begin_using()
    values = BTraitable.calc_values(objs, "v") if sys.argv[1] == "bulk" else [objs[0].v]
    print(values[0][:2])
""")


def run_getter_ending_its_processor(how):
    return subprocess.run([sys.executable, "-c", GETTER_ENDS_ITS_PROCESSOR, how],
                          capture_output=True, text=True, timeout=60)


def test_a_getter_ending_the_processor_does_not_destroy_it_during_the_call():
    out = run_getter_ending_its_processor("bulk")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[7, 7]"


def test_a_getter_ending_the_processor_on_a_single_read():
    out = run_getter_ending_its_processor("single")
    assert out.returncode == 0, out.stderr
