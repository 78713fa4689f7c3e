"""What the declaration layer does by default: computed values are not stored, assignments are
checked, READONLY holds, unknown names are refused, constructors take every trait."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import ClassVar

import numpy as np
import pytest

import vorn
from models import Account, Box, Loose, Position, StoredValue
from vorn import RUNTIME, XNone
from vorn.refactoring import ClassNotFoundError


@pytest.fixture
def store(monkeypatch):
    store = vorn.MemoryStore()
    for cls in (Position, StoredValue, Account):
        monkeypatch.setattr(cls, "s_store", store)
    return store


# ---- computed values are not stored -------------------------------------------------------------


def test_a_computed_value_is_computed_again_after_a_load(store):
    with vorn.graph(new_cache=True):
        p = Position(book="b", name="frozen", qty=2, price=10.0)
        assert p.value == 20.0
        p.save()
    assert "value" not in store.load("Position", "b|frozen")
    with vorn.root(on_graph=True):
        loaded = Position.load("b|frozen")
        assert loaded is not None and loaded.value == 20.0
        loaded.qty = 5
        assert loaded.value == 50.0


def test_a_value_stored_by_an_older_version_is_ignored_on_load(store):
    with vorn.graph(new_cache=True):
        Position(book="b", name="old", qty=2, price=10.0).save()
    record = store.load("Position", "b|old")
    store.save("Position", {**record, "value": 20.0})  # as written before computed values were left out
    with vorn.root(on_graph=True):
        loaded = Position.load("b|old")
        loaded.qty = 5
        assert loaded.value == 50.0


def test_a_computed_trait_declared_stored_keeps_its_value(store):
    assert Position.trait("value").flags & RUNTIME
    assert not StoredValue.trait("value").flags & RUNTIME
    with vorn.graph(new_cache=True):
        s = StoredValue(key="k", qty=2)
        assert s.value == 20.0
        s.save()
    assert store.load("StoredValue", "k")["value"] == 20.0


# ---- assignment checks the annotated type --------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [
        ("qty", 3),
        ("qty", True),
        ("qty", None),
        ("qty", XNone),
        ("price", 2),
        ("price", 2.5),
        ("qty", np.int64(3)),
        ("price", np.float32(2.5)),
        ("price", np.int32(2)),
    ],
)
def test_values_of_the_annotated_type_are_accepted(name, value):
    p = Position(book="b", name="ok")
    setattr(p, name, value)
    assert getattr(p, name) is value


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("qty", "abc", "Position.qty expects int, got str: 'abc'"),
        ("qty", 2.5, "Position.qty expects int, got float: 2.5"),
        ("price", "1.0", "Position.price expects float, got str: '1.0'"),
    ],
)
def test_a_value_of_another_type_is_refused(name, value, message):
    p = Position(book="b", name="typed", qty=1)
    with pytest.raises(TypeError) as e:
        setattr(p, name, value)
    assert str(e.value) == message
    assert p.qty == 1
    with pytest.raises(TypeError, match="expects"):
        Position(book="b", name="typed2", **{name: value})


def test_type_checks_can_be_switched_off_by_class_or_by_scope():
    loose = Loose()
    loose.qty = "abc"
    assert loose.qty == "abc"
    p = Position(book="b", name="unchecked")
    with vorn.graph(check_types=False):
        p.qty = "abc"
        assert p.qty == "abc"
    with pytest.raises(TypeError):
        p.qty = "abc"


# ---- READONLY, unknown names ------------------------------------------------------------------------


def test_readonly_is_set_by_the_constructor_and_by_a_load_but_refuses_assignment(store):
    with vorn.graph(new_cache=True):
        a = Account(owner="ann", opened="2024-01-02")
        with pytest.raises(AttributeError, match=r"Account\.opened is READONLY"):
            a.opened = "2025-01-01"
        assert a.opened == "2024-01-02"
        a.save()
        identity = a.id_value()
    with vorn.root(on_graph=True):
        assert Account.load(identity).opened == "2024-01-02"


def test_assigning_a_name_that_is_no_trait_raises_attribute_error():
    p = Position(book="b", name="typo")
    with pytest.raises(AttributeError, match="Position has no trait 'quantity'"):
        p.quantity = 3
    p._note = "private names are ordinary attributes"
    assert p._note.startswith("private")


def test_a_property_setter_still_works():
    class Priced(vorn.Traitable):
        cents: int = 0

        @property
        def dollars(self) -> float:
            return self.cents / 100

        @dollars.setter
        def dollars(self, v: float) -> None:
            self.cents = round(v * 100)

    x = Priced()
    x.dollars = 1.25
    assert x.cents == 125


# ---- assignment: edge cases ---------------------------------------------------------------------------


class Wide(Position):
    """Re-declares qty with another type."""

    qty: str = ""  # type: ignore[assignment]


class UncheckedPosition(Position):
    s_check_types = False


class Label(str):
    pass


def test_a_subclass_checks_against_its_own_declaration_and_the_base_keeps_its_own():
    w = Wide(book="b", name="wide")
    w.qty = "many"
    w.qty = Label("a subclass of str")
    assert w.qty == "a subclass of str"
    with pytest.raises(TypeError, match=r"^Wide\.qty expects str, got int: 3$"):
        w.qty = 3
    with pytest.raises(TypeError, match=r"^Position\.qty expects int, got str"):
        Position(book="b", name="narrow").qty = "many"
    u = UncheckedPosition(book="b", name="unchecked-sub")
    u.qty = "many"
    assert u.qty == "many"


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("qty", np.float64(2.5), "Position.qty expects int, got float64: np.float64(2.5)"),
        ("qty", np.bool_(True), "Position.qty expects int, got bool: np.True_"),
        ("price", np.complex128(1j), "Position.price expects float, got complex128: np.complex128(1j)"),
        ("price", [1.0], "Position.price expects float, got list: [1.0]"),
    ],
)
def test_numbers_of_another_kind_are_refused(name, value, message):
    p = Position(book="b", name="kinds")
    with pytest.raises(TypeError) as e:
        setattr(p, name, value)
    assert str(e.value) == message


def test_an_accepted_kind_is_remembered_by_type_without_widening_the_check():
    class Shifty:
        """Claims to be a float while `posing` (isinstance believes __class__), its type is not."""

        posing = True

        @property  # type: ignore[misc]
        def __class__(self):
            return float if Shifty.posing else Shifty

    p = Position(book="b", name="kinds-remembered")
    for value in (2, np.int32(3), 4, 2.5):
        p.price = value
        assert p.price is value
    with pytest.raises(TypeError, match="expects float, got str"):
        p.price = "5"
    p.price = Shifty()
    Shifty.posing = False
    with pytest.raises(TypeError, match=r"^Position\.price expects float, got .*Shifty: "):
        p.price = Shifty()


def test_a_value_whose_repr_fails_gives_that_error():
    class Broken:
        def __repr__(self):
            raise RuntimeError("no repr")

    p = Position(book="b", name="broken")
    with pytest.raises(RuntimeError, match="no repr"):
        p.qty = Broken()
    assert p.qty == 0


def test_delete_resets_a_trait_and_refuses_unknown_names():
    p = Position(book="b", name="deleted")
    p.qty = 5
    del p.qty
    assert p.qty == 0
    p._note = "x"
    del p._note
    assert not hasattr(p, "_note")
    with pytest.raises(AttributeError):
        del p.quantity


@pytest.mark.parametrize("name", ["save", "trait", "s_check_types", ""])
def test_methods_and_class_settings_are_no_assignable_attributes(name):
    p = Position(book="b", name="methods")
    with pytest.raises(AttributeError, match=f"Position has no trait {name!r}"):
        setattr(p, name, 1)


def test_checks_hold_on_every_way_to_assign():
    """The descriptor checks, so a subclass's own __setattr__ calling the base's, the descriptor's
    __set__, object.__setattr__ and setattr() all refuse the same values."""

    class Logged(Position):
        seen: ClassVar[list] = []

        def __setattr__(self, name, value):
            Logged.seen.append(name)
            super().__setattr__(name, value)

    x = Logged(book="b", name="logged")
    x.qty = 2
    assert (x.qty, Logged.seen) == (2, ["qty"])
    for assign in (
        lambda: setattr(x, "qty", "two"),
        lambda: Logged.qty.__set__(x, "two"),
        lambda: Position.__setattr__(x, "qty", "two"),
        lambda: object.__setattr__(x, "qty", "two"),
    ):
        with pytest.raises(TypeError, match="Logged.qty expects int"):
            assign()
    with pytest.raises(AttributeError, match="Logged has no trait 'quantity'"):
        x.quantity = 1
    assert x.qty == 2


def test_the_scope_switch_follows_the_context():
    """check_types=False holds in the scope's context only: not in another thread."""
    import threading

    p = Position(book="b", name="threads")
    errors = []

    def assign():
        try:
            p.price = "text"
        except TypeError as e:
            errors.append(e)

    with vorn.graph(check_types=False):
        p.price = "text"
        worker = threading.Thread(target=assign)
        worker.start()
        worker.join()
    assert len(errors) == 1


def test_readonly_refusal_comes_after_the_type_check(store):
    with vorn.graph(new_cache=True):
        a = Account(owner="bob", opened="2024-01-02")
        with pytest.raises(TypeError, match="Account.opened expects str"):
            a.opened = 20240102
        with pytest.raises(AttributeError, match="READONLY"):
            a.opened = None
        a.balance = 3  # an int for a float
        assert a.balance == 3


# ---- constructor keywords ----------------------------------------------------------------------------


def test_the_constructor_takes_non_id_values_and_sets_them_on_an_existing_instance():
    with vorn.graph(new_cache=True):
        first = Position(book="b", name="same", qty=1, price=2.0)
        again = Position(book="b", name="same", qty=4)
        assert again.id_value() == first.id_value() == "b|same"
        assert (first.qty, first.price, first.value) == (4, 2.0, 8.0)


def test_the_constructor_refuses_a_name_that_is_no_trait():
    with pytest.raises(TypeError, match="unexpected keyword argument 'nmae'"):
        Position(book="b", nmae="x")


# ---- classes of records ------------------------------------------------------------------------


SAVING_SCRIPT = """
import sys
import vorn
from vorn import ID, Traitable, trait
from models import Box

class Note(Traitable):  # defined in the script: its class id is __main__:Note
    text: str = trait(ID)

vorn.set_default_store(vorn.SQLiteStore(sys.argv[1]))
Box(key="b", content=Note(text="hello")).save(1)
"""


def test_loading_a_reference_to_a_class_of_another_programs_main_says_so(tmp_path, monkeypatch):
    script, db = tmp_path / "saver.py", tmp_path / "box.db"
    script.write_text(SAVING_SCRIPT)
    tests_dir = str(Path(__file__).parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([tests_dir, os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, str(script), str(db)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    store = vorn.SQLiteStore(str(db))
    monkeypatch.setattr(Box, "s_store", store)
    try:
        with vorn.root(on_graph=True), pytest.raises(vorn.TraitMethodError) as e:
            Box.load("b")
    finally:
        store.close()
    assert isinstance(e.value.__cause__, ClassNotFoundError)
    assert "'Note' was defined in the __main__ module of the program that saved it" in str(e.value)


def test_a_record_of_a_class_from_another_programs_main_says_so():
    from vorn import PackageRefactoring

    with pytest.raises(AttributeError) as e:
        PackageRefactoring.find_class("__main__:Portfolio")
    text = str(e.value)
    assert "defined in the __main__ module of the program that saved it" in text
    assert "Define classes you save in a module" in text
    with pytest.raises(AttributeError, match="module 'models' has no class 'Gone'"):
        PackageRefactoring.find_class("models:Gone")


# ---- flags by name ---------------------------------------------------------------------------------


def test_trait_flags_are_named_and_equal_the_kernel_bits():
    import pyvorn_kernel as k
    from vorn import TraitFlags

    both = vorn.ID | vorn.HASH
    assert isinstance(both, TraitFlags) and both.name == "ID|HASH"
    for flag in TraitFlags:
        assert int(flag) == getattr(k.BTraitFlags, flag.name).value()
    assert Position.trait("book").flags & TraitFlags.ID
    assert TraitFlags.ID in TraitFlags.ID_LIKE


# ---- no leaks on the checked paths ---------------------------------------------------------------


@pytest.mark.slow
def test_checked_assignment_leaks_nothing_on_any_path():
    """Accepted values (exact, promoted, remembered types changing), refused ones (TypeError with
    its message), unknown names, READONLY and the constructor's check, over many cycles."""
    from test_leaks import Payload, measure

    refused, unknown = Payload(1), Payload(2)
    numbers = [3, np.int32(4), 2.5, np.float32(1.5), None]
    p = Position(book="b", name="leaks")
    a = Account(owner="leaks", opened="2024-01-02")

    def step(n):
        for i in range(n):
            p.qty = i
            p.price = numbers[i % 5]
            for target, name, value, error in (
                (p, "qty", refused, TypeError),
                (p, "quantity", unknown, AttributeError),
                (a, "opened", "2025-01-01", AttributeError),
            ):
                try:
                    setattr(target, name, value)
                except error:
                    pass
                else:
                    raise AssertionError(f"{name} = {value!r} was accepted")
            try:
                Position(book="b", name="leaks", qty=refused)
            except TypeError:
                pass

    measure("checked assignment", 200_000, step, [refused, unknown])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.configure_assignment(data_type=3), "data_type must be a class or None"),
        (lambda d: d.configure_assignment(data_type=int, accepted=[int]), "accepted must be a tuple"),
        (lambda d: d.configure_assignment(check_switch="off"), "check_switch must be a ContextVar"),
        (lambda d: d.configure_assignment(label=1), "label must be a str"),
        (lambda d: d.configure_assignment(int), "positional argument"),
        (lambda d: type(d).install_checked_setattr(int), "must be a subclass of BTraitable"),
        (lambda d: type(d).install_checked_setattr(None), "must be a subclass of BTraitable"),
    ],
)
def test_the_descriptor_settings_refuse_bad_arguments(call, message):
    descriptor = Position.__dict__["qty"]
    with pytest.raises(TypeError, match=message):
        call(descriptor)
    with pytest.raises(TypeError, match="Position.qty expects int"):
        Position(book="b", name="settings").qty = "still checked"
