"""Process exit: with nodes alive, linked, forwarded output pending or the linkage cleared, the
interpreter ends with status 0 and nothing on stderr."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

NODES = """
import vorn, pyvorn_kernel as k
nodes = [k.BasicNode.create(kind) for kind in range(5) for _ in range(3)]
graph = [k.BasicNode.create(4) for _ in range(4)]
for dependency, consumer in zip(graph, graph[1:]):
    dependency.add_parent(consumer)
for n in graph[1:]:
    n.assign(1)
graph[0].set(2)
graph[1].add_parent(k.BasicNode.create(1))   # a tree parent kept alive by its child
graph[2].add_child(k.BasicNode.create(0))    # a basic child kept alive by its holder
ui = k.BasicNode.create(3); ui.assign("shown"); graph[0].add_parent(ui)
flags = [k.BTraitFlags.ID_LIKE, k.BFlags(5)]
k.BProcessContext.BPC.set_topic(0, 3)
user = k.OsUser.me.name()
"""

SCRIPTS = {
    "nodes alive": NODES,
    "after clear": NODES + "k.PyLinkage.clear()\n",
    "cleared twice and nodes freed": NODES + "k.PyLinkage.clear()\nk.PyLinkage.clear()\ndel nodes, graph\n",
    "native output": NODES + textwrap.dedent("""
        import vorn_test_ext as ext
        ext.write_stdout("done \\u2713\\n".encode())
        ext.write_stdout(b"\\xe2\\x82")  # an incomplete character still pending at exit
        chain = ext.Chain(1000)
        chain.compute_all(1)
    """),
    "reinitialised": NODES + "k.PyLinkage.clear()\nvorn.init()\nvorn.init()\n",
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_process_exits_cleanly(script):
    env = dict(os.environ)
    ext_dir = os.environ.get("VORN_TEST_EXT_DIR", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (ext_dir, env.get("PYTHONPATH", "")) if p)
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script], env=env,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    if "write_stdout" in script:
        assert done.stdout == "done \u2713\n"


# ---- exit with everything of the object model still in use ------------------------------------------

LIVE = """
import datetime, vorn, pyvorn_kernel as k
from vorn import ID, Traitable, trait, watch

BTP = k.BTraitableProcessor

class A(Traitable):
    key: str = trait(ID)
    n: int = 1
    twice: int = trait()

    def twice_get(self):
        return 2 * self.n

class T(Traitable):
    n: int = 1

plain = A(key="plain"); plain.twice
temp = T(); temp.n = 4
graph = BTP.create(1, -1, -1, False, False)
graph.begin_using()                                    # entered, never left
shown = A(key="shown"); shown.twice
seen = []
w = watch(shown, "twice", lambda obj, name, value: seen.append(value))
shown.n = 5
ui = shown.bui_class()
ui.create_ui_node(shown, A.trait("n"), lambda: None)   # a raw UI node with its callback
nested = BTP.create(1, 1, -1, False, False)
nested.__enter__()                                     # entered, never left
what_if = A(key="shown"); what_if.n = 9
cache = BTP.current().cache()
record = plain.serialize_object()
curve = k.BCurve([1.0, 2.0, 3.0], [1.0, 4.0, 9.0])
dated = k.BDateCurve(); dated.update_many([datetime.date(2024, 1, 1), datetime.date(2024, 2, 1)], [1.0, 2.0])
nodes = [k.BasicNode.create(4) for _ in range(3)]
nodes[0].add_parent(nodes[1])
"""

BUSY_DAEMON = """
import threading, time

def busy():
    own = BTP.create(1, -1, -1, False, False)
    own.begin_using()
    mine = A(key="daemon")
    i = 0
    while True:                                        # still inside kernel calls at exit
        i += 1
        try:
            mine.n = i
            mine.twice
        except RuntimeError:                           # unusable once the main thread cleared
            time.sleep(0.001)

threading.Thread(target=busy, daemon=True).start()
time.sleep(0.2)
"""

HOLDING_DAEMON = """
import threading, time

def holder():
    held = [A(key="held"), BTP.create(1, -1, -1, False, False), k.BCurve([0.0, 1.0], [0.0, 1.0])]
    held[1].begin_using()
    held[0].twice
    time.sleep(3600)

threading.Thread(target=holder, daemon=True).start()
time.sleep(0.2)
"""

# A daemon thread that the interpreter ends inside a kernel call unwinds by force; AddressSanitizer's
# runtime cannot follow that unwinding (it fails its own internal check), so the sanitizer run
# leaves those cases to the normal build.
busy = pytest.mark.skipif(bool(os.environ.get("VORN_SANITIZED")), reason="forced unwinding under ASan")

EXITS = {
    "live": LIVE,
    "after linkage clear": LIVE + "k.PyLinkage.clear()\n",
    "after cache clear": LIVE + "k.XCache.clear()\n",
    "cache clear then linkage clear": LIVE + "k.XCache.clear()\nk.PyLinkage.clear()\n",
    "daemon holding objects": LIVE + HOLDING_DAEMON,
    "daemon holding objects after clears": LIVE + HOLDING_DAEMON + "k.XCache.clear()\nk.PyLinkage.clear()\n",
    "daemon in kernel calls": pytest.param(LIVE + BUSY_DAEMON, marks=busy),
    "daemon in kernel calls after clears": pytest.param(
        LIVE + BUSY_DAEMON + "k.XCache.clear()\nk.PyLinkage.clear()\n", marks=busy),
}


@pytest.mark.parametrize("script", EXITS.values(), ids=EXITS.keys())
def test_exit_with_objects_processors_ui_nodes_and_curves_in_use(script):
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
