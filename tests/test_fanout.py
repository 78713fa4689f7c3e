"""Fan-out of trait computations over stored objects on a local Dask cluster (two worker
processes), against SQLite and PostgreSQL: results equal to computing in-process, scenarios, errors
naming the object and scenario, and a worker killed in the middle of a run."""

from __future__ import annotations

import distributed
import pytest

import vorn
from fanout_models import Deal, Desk
from store_models import SHARED_KINDS, default_store_of, pg_server  # noqa: F401
from vorn.dask import CalcError, calc_values

pytestmark = pytest.mark.services

IDS = [f"d{i:03}" for i in range(60)]
CLIENT: list = []  # the cluster's client, for the table of refused calls
SCENARIOS = {
    "up": {("fanout_models:Desk", "rates"): {"shift": 0.5}},
    "mixed": {(Desk, "rates"): {"shift": -0.5}, "d007": {"notional": 1000.0}},
    "none": {},
}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as made:
        yield made


@pytest.fixture(params=SHARED_KINDS)
def book(request, tmp_path):
    """A shared store holding a desk and its deals, as the default store."""
    with default_store_of(request.param, request, tmp_path) as made:
        with vorn.root():
            desk = Desk(name="rates")
            deals = [Deal(key=i) for i in IDS]
            for n, deal in enumerate(deals):
                deal.notional, deal.desk = float(n), desk
            vorn.save_all(deals, vorn.SaveRefs.ALL)
        yield made


def expected(shift=0.0, overrides=None):
    return {i: (overrides or {}).get(i, float(n)) * (1.0 + shift) for n, i in enumerate(IDS)}


def test_results_equal_the_in_process_ones_under_every_scenario(book, client):
    local = calc_values(Deal, IDS, "value", scenarios=SCENARIOS)
    assert local == {"up": expected(0.5), "mixed": expected(-0.5, {"d007": 1000.0}), "none": expected()}
    assert calc_values(Deal, IDS, "value", client=client, scenarios=SCENARIOS, batch_size=7) == local
    assert calc_values(Deal, IDS, "value", client=client) == {"base": expected()}
    pids = calc_values(Deal, IDS, "pid", client=client, batch_size=5)["base"]
    assert len(set(pids.values())) == 2  # both workers took part
    with vorn.root():  # the caller's objects and store are untouched
        assert Desk.load("rates").shift == 0.0 and Deal.load("d007").notional == 7.0
    memory = vorn.MemoryStore()  # in this process, any store serves
    memory.save_records([(c, {**book.load(c, i), "_rev": 0}) for c in ("Deal", "Desk") for i in book.ids(c)])
    assert calc_values(Deal, IDS, "value", scenarios=SCENARIOS, store=memory) == local


def negative_notional():
    deal = Deal.load("d011")
    deal.notional = -1.0
    deal.save()
    return {"up": {(Desk, "rates"): {"shift": 0.1}}}


@pytest.mark.parametrize("prepare, message", [
    (negative_notional, r"Deal/d011, scenario 'up': computing value failed: .*negative notional"),
    (lambda: {"up": {(Desk, "rates"): {"shift": 5.0}}}, r"Desk/rates, scenario 'up': setting shift failed: "
                                                         r".*shift 5.0 out of range"),
])
def test_errors_name_the_object_and_the_scenario(book, client, prepare, message):
    with vorn.root():
        scenarios = prepare()
    for run_on in (client, None):
        with pytest.raises(CalcError, match=message) as caught:
            calc_values(Deal, IDS, "value", client=run_on, scenarios=scenarios, batch_size=4)
        assert "Traceback" in caught.value.details


@pytest.mark.parametrize("call, error, message", [
    (lambda: calc_values(Deal, IDS, "nope"), AttributeError, "Deal has no trait 'nope'"),
    (lambda: calc_values(Deal, [1], "value"), TypeError, "ids must be str id values"),
    (lambda: calc_values(Deal, IDS, "value", client=CLIENT[0], store=vorn.MemoryStore()), TypeError,
     "a MemoryStore cannot be opened by another process"),
    (lambda: calc_values(Deal, IDS, "value", store="book.db"), TypeError, "store must be a vorn.Store, not str"),
    (lambda: calc_values(Deal, IDS, "value", scenarios={"s": {3: {}}}), TypeError, "scenario 's': an identity"),
    (lambda: calc_values(Deal, IDS, "value", scenarios={"s": {(Desk, "rates"): {"nope": 1}}}), AttributeError,
     "scenario 's': Desk has no trait 'nope'"),
    (lambda: calc_values(Deal, IDS, "value", batch_size=0), ValueError, "batch_size must be at least 1"),
    (lambda: calc_values(Deal, IDS[:2], "desk"), CalcError,
     "Deal/d000, scenario 'base': desk is a traitable object or holds one"),
])
def test_calls_refused_before_anything_runs(book, client, call, error, message):
    CLIENT[:] = [client]
    before = set(client.who_has())  # keys of earlier tests may still be on their way out
    with pytest.raises(error, match=message):
        call()
    assert set(client.who_has()) <= before  # nothing was sent


def test_a_worker_killed_in_the_middle_of_a_run_still_gives_complete_results(book, client, tmp_path):
    with vorn.root():
        deal = Deal.load("d031")
        deal.kill_marker = str(tmp_path / "killed-once")
        deal.save()
    got = calc_values(Deal, IDS, "value", client=client, scenarios=SCENARIOS, batch_size=6)
    assert (tmp_path / "killed-once").exists()
    assert got == {"up": expected(0.5), "mixed": expected(-0.5, {"d007": 1000.0}), "none": expected()}
