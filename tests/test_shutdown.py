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
