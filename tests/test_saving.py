"""Saving safely, over every store: revision conflicts, saves that are all or nothing (a failure
while records are made, a process killed in the middle of its transaction), two processes saving
at once, and collections that never mix two classes."""

from __future__ import annotations

import json
import pickle
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import vorn
from saving_models import Counter, Holder, Leaf
from store_models import (  # noqa: F401 - pg_server is a fixture
    SHARED_KINDS,
    STORE_KINDS,
    Curve,
    child_env,
    close_store,
    default_store_of,
    make_store,
    pg_server,
)
from store_models_b import Curve as OtherCurve
from vorn import ConflictError, SaveRefs, SQLiteStore

N = 1000


@pytest.fixture(params=STORE_KINDS)
def store(request, tmp_path):
    Leaf.fail_at = None
    try:
        with default_store_of(request.param, request, tmp_path) as made, vorn.root():
            yield made
    finally:
        Leaf.fail_at = None


def snapshot(store, collections=("Leaf", "Holder", "Counter")):
    return {c: {i: store.load(c, i) for i in store.ids(c)} for c in collections}


def store_target(store):
    return ("sqlite", store.path) if isinstance(store, SQLiteStore) else ("postgres", store.dsn)


# ---- revisions and conflicts -------------------------------------------------------------------


def test_a_record_saved_from_a_moved_revision_is_refused(store):
    assert store.save("C", {"_id": "a", "_rev": 0, "v": 1}) == 1
    cases = [({"_id": "a", "_rev": 0, "v": 2}, 1),   # a new record over a stored one
             ({"_id": "a", "_rev": 5, "v": 2}, 1),   # a revision from the future
             ({"_id": "b", "_rev": 3, "v": 2}, None)]  # a stored record since deleted
    for record, stored in cases:
        with pytest.raises(ConflictError) as caught:
            store.save("C", record)
        assert caught.value.conflicts == [("C", record["_id"], record["_rev"], stored)]
        again = pickle.loads(pickle.dumps(caught.value))  # it crosses process boundaries whole
        assert (str(again), again.conflicts) == (str(caught.value), caught.value.conflicts)
    assert store.load("C", "a") == {"_id": "a", "_rev": 1, "v": 1} and store.load("C", "b") is None
    assert store.save("C", {"_id": "a", "_rev": 1, "v": 3}) == 2


def test_one_conflict_in_many_records_writes_none(store):
    store.save("C", {"_id": "old", "_rev": 0})
    items = [("C", {"_id": f"n{i}", "_rev": 0}) for i in range(50)] + [("D", {"_id": "old", "_rev": 0}),
                                                                     ("C", {"_id": "old", "_rev": 0})]
    with pytest.raises(ConflictError, match="C/old: saved from revision 0, the store has revision 1"):
        store.save_records(items)
    assert sorted(store.ids("C")) == ["old"] and list(store.ids("D")) == []
    with pytest.raises(ValueError, match="C/x appears twice in one save"):
        store.save_records([("C", {"_id": "x", "_rev": 0}), ("C", {"_id": "x", "_rev": 0})])
    assert store.save_records(items[:-1]) == [1] * 51


def test_two_caches_saving_one_object_the_second_gets_a_conflict(store):
    Counter(name="c").save()
    with vorn.root():
        mine = Counter.load("c")
        with vorn.root():
            theirs = Counter.load("c")
            theirs.count = 10
            theirs.save()
        mine.count = 5
        with pytest.raises(ConflictError):
            mine.save()
        assert mine.get_revision() == 1 and store.load("Counter", "c")["count"] == 10
        mine.reload()
        mine.count += 5
        mine.save()
        assert mine.get_revision() == 3 and store.load("Counter", "c")["count"] == 15


# ---- all or nothing -----------------------------------------------------------------------------


def make_leaves(n=N):
    leaves = [Leaf(key=f"l{i:04}") for i in range(n)]
    for i, leaf in enumerate(leaves):
        leaf.n = i
    return leaves


SAVES = {
    "save with references": lambda leaves: (lambda h: (setattr(h, "leaves", leaves), h.save(SaveRefs.ALL)))(
        Holder(name="h")),
    "save_all": lambda leaves: vorn.save_all(leaves),
}


@pytest.mark.parametrize("how", SAVES)
def test_a_failure_while_records_are_made_leaves_the_store_as_it_was(store, how):
    leaves = make_leaves()
    vorn.save_all(leaves[:10])
    leaves[3].n = 99
    before = snapshot(store)
    Leaf.fail_at = "l0499"  # the 500th object
    with pytest.raises(Exception, match="cannot serialize l0499"):
        SAVES[how](leaves)
    assert snapshot(store) == before
    assert [leaf.get_revision() for leaf in leaves[:12]] == [1] * 10 + [0, 0]
    Leaf.fail_at = None
    SAVES[how](leaves)
    assert len(list(store.ids("Leaf"))) == N and store.load("Leaf", "l0003")["n"] == 99
    assert {leaf.get_revision() for leaf in leaves} == {1, 2}


def test_save_modes(store):
    leaves = make_leaves(3)
    h = Holder(name="h")
    h.leaves = leaves[:2]
    h.save(SaveRefs.NEW_ONLY)
    h.leaves = leaves
    h.save(2)  # ints are accepted: only the never-saved leaf is written
    assert [leaf.get_revision() for leaf in leaves] == [1, 1, 1] and h.get_revision() == 2
    h.save(SaveRefs.NONE)
    assert h.get_revision() == 3 and [leaf.get_revision() for leaf in leaves] == [1, 1, 1]
    with pytest.raises(ValueError, match="7 is not a valid SaveRefs"):
        h.save(7)
    with pytest.raises(TypeError, match="save_all saves traitable objects, not int"):
        vorn.save_all([leaves[0], 3])
    assert h.get_revision() == 3 and leaves[0].get_revision() == 1


KILLED_SAVE = """
    import sys
    import time

    import vorn
    from saving_models import Leaf

    kind = vorn.PostgresStore if sys.argv[1] == "postgres" else vorn.SQLiteStore

    class Stalling(kind):
        def _write(self, cursor, collection, rows):
            half = len(rows) // 2
            written = super()._write(cursor, collection, rows[:half])
            print("half written", flush=True)
            time.sleep(120)
            return written | super()._write(cursor, collection, rows[half:])

    vorn.set_default_store(Stalling(sys.argv[2]))
    with vorn.root():
        leaves = [Leaf.load(f"l{i:04}") or Leaf(key=f"l{i:04}") for i in range(2000)]
        for leaf in leaves:
            leaf.n += 1
        vorn.save_all(leaves)
"""


@pytest.mark.parametrize("kind", SHARED_KINDS)
def test_a_process_killed_in_the_middle_of_a_save_leaves_the_store_as_it_was(kind, request, tmp_path):
    made = make_store(kind, request, tmp_path)
    previous = vorn.set_default_store(made)
    try:
        with vorn.root():
            vorn.save_all(make_leaves(100))
        before = snapshot(made)
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED_SAVE), *store_target(made)],
                                 stdout=subprocess.PIPE, text=True, env=child_env(), cwd=tmp_path)
        try:
            assert child.stdout.readline() == "half written\n"
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(60)
        close_store(made)
        assert snapshot(made) == before
        if kind == "sqlite":
            assert made.integrity_check() == "ok"
        with vorn.root():  # the store takes writes again at once
            leaf = Leaf.load("l0001")
            leaf.n = 7
            leaf.save()
            assert made.load("Leaf", "l0001")["_rev"] == 2
    finally:
        vorn.set_default_store(previous)
        close_store(made)


# ---- two processes at once ------------------------------------------------------------------------

WRITER = """
    import json
    import sys

    import vorn
    from saving_models import Counter

    kind = vorn.PostgresStore if sys.argv[1] == "postgres" else vorn.SQLiteStore
    vorn.set_default_store(kind(sys.argv[2]))
    me, rounds = sys.argv[3], int(sys.argv[4])
    landed = conflicts = 0
    with vorn.root():
        shared, own = Counter.load("shared"), Counter.load(me)
        sys.stdin.readline()  # both start together
        for _ in range(rounds):
            shared.count += 1
            try:
                shared.save()
                landed += 1
            except vorn.ConflictError:
                conflicts += 1
                shared.reload()
            own.count += 1
            own.save()
    print(json.dumps({"landed": landed, "conflicts": conflicts}))
"""


@pytest.mark.slow
@pytest.mark.parametrize("kind", SHARED_KINDS)
def test_two_processes_saving_lose_nothing(kind, request, tmp_path):
    rounds = 500
    made = make_store(kind, request, tmp_path)
    previous = vorn.set_default_store(made)
    try:
        with vorn.root():
            vorn.save_all([Counter(name=name) for name in ("shared", "a", "b")])
        writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), *store_target(made), me,
                                     str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=child_env(), cwd=tmp_path)
                   for me in ("a", "b")]
        outcomes = []
        for writer in writers:
            writer.stdin.write("go\n")
            writer.stdin.flush()
        for writer in writers:
            out, err = writer.communicate(timeout=600)
            assert writer.returncode == 0, err
            outcomes.append(json.loads(out))
        assert all(o["landed"] + o["conflicts"] == rounds for o in outcomes)
        shared = made.load("Counter", "shared")
        # every save that landed added one to what it had read: a lost update would show here
        assert shared["count"] == sum(o["landed"] for o in outcomes) == shared["_rev"] - 1
        assert [made.load("Counter", me)["count"] for me in ("a", "b")] == [rounds, rounds]
        if kind == "sqlite":
            assert made.integrity_check() == "ok"
    finally:
        vorn.set_default_store(previous)
        close_store(made)


# ---- collections never mix classes ---------------------------------------------------------------


def test_two_classes_of_one_name_never_share_a_collection(store):
    mine = Curve(name="x")
    mine.level = 1.5
    mine.save()

    def save_other():
        other = OtherCurve(name="y")
        other.points = [1, 2]  # a new identity is looked up in the store first
        other.save()

    expected = "collection 'Curve' of this store holds records of class store_models:Curve, not of store_models_b:Curve"
    for use in (save_other, lambda: OtherCurve.load("x")):
        with pytest.raises(TypeError, match=expected):
            use()
    assert list(store.ids("Curve")) == ["x"]
    OtherCurve.s_collection = "OtherCurve"
    try:
        save_other()
        with vorn.root():
            assert OtherCurve.load("y").points == [1, 2] and Curve.load("x").level == 1.5
    finally:
        OtherCurve.s_collection = None


def test_an_sqlite_file_of_earlier_versions_keeps_loading(tmp_path):
    path = tmp_path / "old.db"
    with sqlite3.connect(path) as db:  # the layout files had before collections had owners
        db.execute('CREATE TABLE "Curve" (id TEXT PRIMARY KEY, rev INTEGER NOT NULL, record TEXT NOT NULL)')
        db.execute('INSERT INTO "Curve" VALUES (?, ?, ?)',
                   ("x", 4, json.dumps({"_id": "x", "_rev": 4, "name": "x", "level": 2.5})))
    made = SQLiteStore(path)
    previous = vorn.set_default_store(made)
    try:
        with vorn.root():
            curve = Curve.load("x")
            assert (curve.level, curve.get_revision()) == (2.5, 4)
            curve.level = 3.0
            curve.save()
            with pytest.raises(TypeError, match="holds records of class store_models:Curve"):
                OtherCurve.load("x")
        with sqlite3.connect(path) as db:  # the first class to use the collection owns it
            assert db.execute('SELECT collection, owner FROM "vorn:collections"').fetchall() == [
                ("Curve", "store_models:Curve")]
    finally:
        vorn.set_default_store(previous)
        made.close()


def test_a_renamed_class_keeps_its_collection(store):
    store._register_owner("Curve", "old_models:Curve")  # written before the class moved
    with pytest.raises(TypeError, match="holds records of class old_models:Curve"):
        Curve(name="x").save()
    vorn.PackageRefactoring.rename("old_models:Curve", "store_models:Curve")
    try:
        Curve(name="x").save()
        assert list(store.ids("Curve")) == ["x"]
    finally:
        vorn.PackageRefactoring._renames.pop("old_models:Curve")
        vorn.PackageRefactoring._cache.pop("old_models:Curve", None)


class DuckStore:
    """The methods of a store without the base class (stores written before it was abstract)."""

    def __init__(self):
        self.data = {}

    def load(self, collection, id_value):
        return self.data.get((collection, id_value))

    def exists(self, collection, id_value):
        return (collection, id_value) in self.data

    def save(self, collection, record):
        self.data[(collection, record["_id"])] = {**record, "_rev": record["_rev"] + 1}
        return record["_rev"] + 1


def test_a_store_without_the_base_class_still_saves_and_loads():
    previous = vorn.set_default_store(DuckStore())
    try:
        with vorn.root():
            h = Holder(name="h")
            h.leaves = make_leaves(2)
            h.save(SaveRefs.ALL)
            assert [o.get_revision() for o in (h, *h.leaves)] == [1, 1, 1]
        with vorn.root():
            assert [leaf.n for leaf in Holder.load("h").leaves] == [0, 1]
    finally:
        vorn.set_default_store(previous)


def test_an_object_reached_several_times_is_written_once(store):
    leaves = make_leaves(3)
    h = Holder(name="h")
    h.leaves = leaves
    vorn.save_all([h, leaves[0], h], SaveRefs.ALL)
    assert [o.get_revision() for o in (h, *leaves)] == [1, 1, 1, 1]
    assert store.load("Leaf", "l0000")["_rev"] == 1
