"""What checked attribute assignment costs, as ratios against baselines measured in this process.

Attribute assignment on a traitable object checks the value against the annotated type, refuses
names that are no traits and READONLY traits. Measured on graph, 200,000 assignments of an int to
`qty: int` (a trait with no consumers, so the kernel's set is as cheap as it gets):

1. checked     `obj.qty = v` on a class with the default (types checked);
2. unchecked   the same on a class declared with `s_check_types = False` (names and READONLY
               still checked, the type not);
3. scope off   the checked class inside a scope entered with `check_types=False`;
4. no layer    the same on a class whose `__setattr__` and `__delattr__` are `object`'s and
               whose descriptors check nothing: the kernel's attribute descriptor alone, as
               assignment was before the checks;
5. kernel      `obj.set_value("qty", v)`, the kernel's own set: the lean form a user who wants no
               checks at all would write.

The cost of checking the type is checked / unchecked; the cost of the whole attribute layer is
checked / kernel. Each figure is the best of REPEAT runs.
"""

from __future__ import annotations

import pyvorn_kernel as _k
import vorn
from harness import ns_per_op, progress

N = 200_000
REPEAT = 7


class Checked(vorn.Traitable):
    qty: int = 0
    price: float = 1.0


class Unchecked(vorn.Traitable):
    s_check_types = False
    qty: int = 0
    price: float = 1.0


def assign(obj: vorn.Traitable) -> None:
    for v in range(N):
        obj.qty = v  # type: ignore[attr-defined]


class NoLayer(vorn.Traitable):
    """Assignment straight to the kernel's attribute descriptor, as before the checks."""

    __setattr__ = object.__setattr__
    __delattr__ = object.__delattr__
    qty: int = 0
    price: float = 1.0


for _name in ("qty", "price"):  # descriptors that check nothing
    setattr(NoLayer, _name, _k.TraitDescriptor(NoLayer.trait(_name), NoLayer))


def kernel_set(obj: vorn.Traitable) -> None:
    set_value = obj.set_value
    for v in range(N):
        set_value("qty", v)


def main() -> None:
    with vorn.graph():
        checked, unchecked = Checked(), Unchecked()
        progress("checked assignment")
        t_checked = ns_per_op(lambda: assign(checked), N, REPEAT)
        progress("unchecked class")
        t_unchecked = ns_per_op(lambda: assign(unchecked), N, REPEAT)
        progress("descriptor without the attribute layer")
        t_descriptor = ns_per_op(lambda: assign(NoLayer()), N, REPEAT)
        progress("kernel set_value")
        t_kernel = ns_per_op(lambda: kernel_set(checked), N, REPEAT)
        with vorn.graph(check_types=False):
            progress("scope with check_types=False")
            t_scope = ns_per_op(lambda: assign(checked), N, REPEAT)
    print("\nAttribute assignment obj.qty = v (int trait, on graph)")
    for name, value in [
        ("checked (default)", t_checked),
        ("class s_check_types=False", t_unchecked),
        ("scope check_types=False", t_scope),
        ("no attribute layer", t_descriptor),
        ("kernel obj.set_value", t_kernel),
    ]:
        print(f"  {name:<28} {value:8.1f} ns/op")
    print(f"  cost of the type check: checked / unchecked class = {t_checked / t_unchecked:.2f}x")
    print(f"  cost of the attribute layer: checked / descriptor alone = {t_checked / t_descriptor:.2f}x")
    print(f"  checked assignment / kernel set_value = {t_checked / t_kernel:.2f}x")


if __name__ == "__main__":
    main()
