"""Interrupts stay interrupts: KeyboardInterrupt, SystemExit and GeneratorExit raised inside a
getter, setter, verifier, hook, store callback or watch callback reach the caller unchanged (never
as TraitMethodError, which `except Exception` would swallow), and leave no trace in the engine."""

from __future__ import annotations

import pytest

import vorn
from engine_support import BTP, native, on_graph
from vorn import ID, Store, Traitable, TraitMethodError, trait

ext = native()

INTERRUPTS = [KeyboardInterrupt, SystemExit, GeneratorExit]


class Raiser:
    """Raises the exception it was armed with, once, then records the call."""

    def __init__(self) -> None:
        self.error: BaseException | None = None

    def arm(self, error_type: type[BaseException]) -> BaseException:
        self.error = error_type("stop here")
        return self.error

    def __call__(self) -> None:
        error, self.error = self.error, None
        if error is not None:
            raise error


RAISE = Raiser()


class Interrupted(Traitable):
    key: str = trait(ID)
    base: int = 1
    computed: int = trait()
    custom: int = 0
    checked: int = 0
    reader: int = trait()

    def computed_get(self):
        RAISE()
        return self.base + 1

    def reader_get(self):
        return self.computed * 10  # the interrupt passes through a getter that did not raise it

    def custom_set(self, t, v):
        RAISE()
        return self.raw_set_trait_value(t, v)

    def checked_verify(self, t, v):
        RAISE()
        return True

    @classmethod
    def post_verify(cls, obj):
        RAISE()
        return vorn.RC_TRUE


class Unpicklable:
    def __reduce__(self):
        RAISE()
        return (Unpicklable, ())


class Holder(Traitable):
    key: str = trait(ID)
    payload: object = None


class InterruptingStore(Store):
    def load(self, collection, id_value):
        RAISE()
        return None

    def exists(self, collection, id_value):
        return True

    def save(self, collection, record):
        return 1

    def delete(self, collection, id_value):
        return False

    def ids(self, collection):
        return iter(())


class Stored(Traitable):
    s_store = InterruptingStore()
    key: str = trait(ID)
    v: int = 0


def read_reader(obj):
    return obj.reader


def read_computed(obj):
    return obj.computed


def set_custom(obj):
    obj.custom = 5


def verify_trait(obj):
    return obj.verify_trait(Interrupted.trait("checked"))


def verify_object(obj):
    return obj.verify()


# Where the interrupt is raised, and the call that runs it; the calls under `with on_graph()`.
SITES = {
    "getter": read_computed,
    "getter below another getter": read_reader,
    "setter": set_custom,
    "verifier": verify_trait,
    "post_verify hook": verify_object,
}


@pytest.fixture
def obj():
    return Interrupted(key="i")


@pytest.mark.parametrize("error_type", INTERRUPTS)
@pytest.mark.parametrize("site", SITES)
def test_an_interrupt_reaches_the_caller_unchanged_on_graph(obj, site, error_type):
    with on_graph() as proc:
        raised = RAISE.arm(error_type)
        with pytest.raises(error_type) as info:
            SITES[site](obj)
        assert info.value is raised and not isinstance(info.value, TraitMethodError)
        assert BTP.current() is proc and ext.exec_stack_size(proc) == 0
        assert not obj.is_valid("computed") and not obj.is_valid("reader")
        assert obj.reader == 20 and obj.custom in (0, 5)  # nothing stays marked: the next read computes
    assert ext.exec_stack_size(BTP.current()) == 0


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_an_interrupt_off_graph_is_unchanged_and_the_next_read_computes(obj, error_type):
    raised = RAISE.arm(error_type)
    with pytest.raises(error_type) as info:
        obj.reader
    assert info.value is raised
    assert obj.reader == 20


def test_an_ordinary_error_is_still_reported_as_a_trait_method_error(obj):
    RAISE.arm(ValueError)
    with pytest.raises(TraitMethodError) as info:
        obj.computed
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_an_interrupt_while_pickling_a_value_to_save_is_unchanged(error_type):
    previous = vorn.set_default_store(vorn.MemoryStore())
    holder = Holder(key="h")
    holder.payload = Unpicklable()
    raised = RAISE.arm(error_type)
    try:
        with pytest.raises(error_type) as info:
            holder.save()
    finally:
        vorn.set_default_store(previous)
    assert info.value is raised


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_an_interrupt_in_a_store_callback_is_unchanged_and_the_load_is_retried(error_type):
    ref = Stored.ref("s")
    raised = RAISE.arm(error_type)
    with pytest.raises(error_type) as info:
        ref.v
    assert info.value is raised
    with pytest.raises(RuntimeError, match="reference not found in store"):
        ref.v  # loaded again (the store now has no record): no half-loaded state was kept


@pytest.mark.parametrize("error_type", INTERRUPTS)
def test_an_interrupt_in_a_watch_callback_reaches_the_setter_before_other_errors(obj, error_type):
    """Two watched values change in one walk: whichever callback runs first, the interrupt wins."""
    raised = error_type("stop here")

    def fails(o, name, value):
        raise ValueError("redraw failed")

    def interrupts(o, name, value):
        raise raised

    with on_graph() as proc:
        for first, second in ((fails, interrupts), (interrupts, fails)):
            watches = [vorn.watch(obj, "computed", first), vorn.watch(obj, "reader", second)]
            with pytest.raises(error_type) as info:
                obj.base += 1
            assert info.value is raised
            assert BTP.current() is proc and ext.exec_stack_size(proc) == 0
            assert obj.reader == 10 * (obj.base + 1)
            for w in watches:
                w.stop()
