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
               checks at all would write;
6. promoted    `obj.price = v` with an int for `price: float` on the checked class: a value not
               exactly of the declared type, checked by isinstance (the slow path).

The cost of checking the type is checked / unchecked; the cost of the whole attribute layer is
checked / kernel. Each figure is the best of REPEAT runs, the forms taking turns.
"""

from __future__ import annotations

from collections.abc import Callable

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


def assign_int_to_float(obj: vorn.Traitable) -> None:
    for v in range(N):
        obj.price = v  # type: ignore[attr-defined]


def assign_unchecked_scope(obj: vorn.Traitable, scope: vorn.Graph) -> None:
    with scope:
        assign(obj)


def main() -> None:
    with vorn.graph():
        checked, unchecked, bare = Checked(), Unchecked(), NoLayer()
        off = vorn.graph(check_types=False)
        forms: dict[str, Callable[[], None]] = {
            "checked": lambda: assign(checked),
            "unchecked": lambda: assign(unchecked),
            "scope": lambda: assign_unchecked_scope(checked, off),
            "descriptor": lambda: assign(bare),
            "kernel": lambda: kernel_set(checked),
            "promoted": lambda: assign_int_to_float(checked),
        }
        # the forms take turns, so that a burst of load on a shared machine hits them alike
        best = dict.fromkeys(forms, float("inf"))
        for run in range(REPEAT):
            progress(f"run {run + 1} of {REPEAT}")
            for name, fn in forms.items():
                best[name] = min(best[name], ns_per_op(fn, N, 1))
    t_checked, t_unchecked, t_scope = best["checked"], best["unchecked"], best["scope"]
    t_descriptor, t_kernel = best["descriptor"], best["kernel"]
    print("\nAttribute assignment obj.qty = v (int trait, on graph)")
    for name, value in [
        ("checked (default)", t_checked),
        ("class s_check_types=False", t_unchecked),
        ("scope check_types=False", t_scope),
        ("no attribute layer", t_descriptor),
        ("kernel obj.set_value", t_kernel),
        ("checked, int to a float", best["promoted"]),
    ]:
        print(f"  {name:<28} {value:8.1f} ns/op")
    print(f"  cost of the type check: checked / unchecked class = {t_checked / t_unchecked:.2f}x")
    print(f"  cost of the attribute layer: checked / descriptor alone = {t_checked / t_descriptor:.2f}x")
    print(f"  checked assignment / kernel set_value = {t_checked / t_kernel:.2f}x")


if __name__ == "__main__":
    main()
