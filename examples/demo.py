"""A first tour of the vorn kernel: the linkage, flag words and dependency nodes.

Run with `make demo`.
"""

from __future__ import annotations

import pyvorn_kernel as k
import vorn  # importing vorn configures the kernel's linkage with the framework's Python objects
from pyvorn_kernel import BasicNode, BFlags, BTraitFlags

print(f"vorn {k.__version__}: the linkage is set up by `import vorn`")
print(f"  XNone, the 'missing' value, is {vorn.XNone!r} (not None)")

print("\nTrait flags are 64-bit words:")
print(f"  ID       = {BTraitFlags.ID!r}")
print(f"  ID_LIKE  = {BTraitFlags.ID_LIKE!r}  includes the ID bit: "
      f"ID_LIKE.on(ID) is {BTraitFlags.ID_LIKE.on(BTraitFlags.ID)}")
print(f"  TS       = {BTraitFlags.TS!r} = TS_TIME | TS_USER")
print(f"  ID | HIDDEN | EVAL_ONCE = {BTraitFlags.ID | BTraitFlags.HIDDEN | BTraitFlags.EVAL_ONCE!r}")
print(f"  BFlags.check(0x3, on=0x1, off=0x2) is {BFlags.check(0x3, 0x1, 0x2)}"
      " (an 'off' bit is set)")

# A node holds one cached value. A consumer is linked as a parent of what it read, so changing
# an input invalidates everything computed from it. Here we "compute" by hand with assign();
# the evaluator does that when trait getters run.
price, quantity, total, report = (BasicNode.create(4) for _ in range(4))
nodes = {"price": price, "quantity": quantity, "total": total, "report": report}
price.add_parent(total)
quantity.add_parent(total)
total.add_parent(report)


def compute():
    total.assign(price.value() * quantity.value())
    report.assign(f"total {total.value()}")


def show(title):
    print(f"\n{title}")
    for name, n in nodes.items():
        state = "set" if n.is_set() else "computed" if n.is_valid() else "invalid"
        print(f"  {name:9} {state:9} {n.value()!r}")


print("\nA graph: total reads price and quantity, report reads total.")
price.set(10)
quantity.set(3)
compute()
show("All values known:")

price.set(12)
show("price.set(12) invalidates total and, through it, report:")

compute()
total.set(100)  # an override: setting total invalidates report in turn
report.assign(f"total {total.value()}")
show("Recomputed, then total set by hand (an override) and report recomputed from it:")

quantity.set(4)
show("quantity.set(4) stops at total: a set value is not recomputed, report stays valid:")
