"""The extension module: attributes, the configuration enumeration, class registration and how
errors of bound calls reach Python."""

from __future__ import annotations

import pickle
import traceback

import pytest
import vorn_test_ext as ext

import pyvorn_kernel as k
import vorn

CORE_VORN_MEMBERS = [
    "PACKAGE_NAME", "XNONE_MODULE_NAME", "XNONE_CLASS_NAME", "RC_MODULE_NAME", "RC_TRUE_NAME",
    "NUCLEUS_MODULE_NAME", "NUCLEUS_CLASS_NAME", "TRAITABLE_ID_MODULE_NAME",
    "TRAITABLE_ID_CLASS_NAME", "TRAIT_METHOD_ERROR_MODULE_NAME", "TRAIT_METHOD_ERROR_CLASS_NAME",
    "PACKAGE_REFACTORING_MODULE_NAME", "PACKAGE_REFACTORING_CLASS_NAME",
    "PACKAGE_REFACTORING_FIND_CLASS", "PACKAGE_REFACTORING_FIND_CLASS_ID",
]

# Every class of the module, in the order of registration.
REGISTRATION_ORDER = [
    "CORE_VORN", "PyLinkage", "BNucleus", "BProcessContext", "BTraitFlags", "BSaveRefs", "BTrait",
    "NODE_TYPE", "BasicNode", "ObjectCache", "XCache", "TID", "BTraitableClass", "BTraitable",
    "BTraitableProcessor", "BTraitableProcessorSetValueTracker", "UpwardDepsOff", "BFlags",
    "BUiClass", "OsUser", "IPKind", "Extrap", "BCurve", "BDateCurve",
]
PRESENT_NOW = ["CORE_VORN", "PyLinkage", "BProcessContext", "BTraitFlags", "BSaveRefs",
               "NODE_TYPE", "BasicNode", "BFlags", "OsUser"]


def test_module_attributes():
    assert k.__doc__ == "vorn kernel"
    assert k.__version__ == "0.3.3rc3"
    assert vorn.__version__ == k.__version__
    # no free functions: everything public is a class or an exported CORE_VORN member
    public = {n: v for n, v in vars(k).items() if not n.startswith("_")}
    assert k._error_hook is not None  # set by vorn: kernel runtime errors say what to do
    assert all(isinstance(v, (type, k.CORE_VORN)) for v in public.values())


def test_core_vorn_members_values_and_module_export():
    assert list(k.CORE_VORN.__members__) == CORE_VORN_MEMBERS
    for value, name in enumerate(CORE_VORN_MEMBERS):
        member = getattr(k.CORE_VORN, name)
        assert member.value == value and int(member) == value
        assert getattr(k, name) is member
    assert k.TRAIT_METHOD_ERROR_CLASS_NAME is k.CORE_VORN.TRAIT_METHOD_ERROR_CLASS_NAME
    assert k.TRAIT_METHOD_ERROR_CLASS_NAME.value == 10


def test_core_vorn_pickles_and_keys_a_dict():
    member = k.CORE_VORN.NUCLEUS_CLASS_NAME
    assert pickle.loads(pickle.dumps(member)) == member
    assert {k.CORE_VORN.NUCLEUS_CLASS_NAME: 1}[member] == 1


def test_classes_are_registered_in_order():
    names = [n for n in vars(k) if n in REGISTRATION_ORDER]
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert set(PRESENT_NOW) <= set(names)


@pytest.mark.parametrize("name", ["PyLinkage", "BProcessContext", "BTraitFlags", "BSaveRefs",
                                  "NODE_TYPE", "BasicNode", "OsUser"])
def test_classes_without_python_constructor(name):
    with pytest.raises(TypeError, match=f"pyvorn_kernel.{name}: No constructor defined!"):
        getattr(k, name)()


@pytest.mark.parametrize("cls, attr", [(k.NODE_TYPE, "BASIC"), (k.BTraitFlags, "ID"),
                                       (k.BSaveRefs, "ALL"), (k.BProcessContext, "CACHE_ONLY")])
def test_constants_are_read_only(cls, attr):
    before = getattr(cls, attr)
    with pytest.raises(AttributeError):
        setattr(cls, attr, 99)
    assert getattr(cls, attr) == before


def test_methods_not_properties():
    assert k.BFlags(5).value() == 5
    assert isinstance(k.OsUser.me.name(), str)


# ---- how errors of bound calls reach Python -------------------------------------------------

def test_kernel_errors_map_to_python_types():
    with pytest.raises(ValueError, match="^Unknown topic 1$"):
        k.BProcessContext.BPC.topic(1)
    with pytest.raises(TypeError, match="^Unknown node type 7$"):
        k.BasicNode.create(7)
    node = k.BasicNode.create(1)
    ext.set_getter_guard(node, True)
    with pytest.raises(RuntimeError, match="^set/invalidate during get"):
        node.set(1)


def test_python_error_from_a_called_function_propagates_unchanged():
    class Boom(Exception):
        pass

    error = Boom("from the generator")

    def values():
        yield 1
        raise error

    with pytest.raises(Boom) as info:
        k.PyLinkage.same_type(values())
    assert info.value is error
    assert "raise error" in "".join(traceback.format_tb(info.value.__traceback__))


def test_unconvertible_value_is_runtime_error():
    config = dict(vorn.CONFIG)
    config[k.XNONE_CLASS_NAME] = 5
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        k.PyLinkage.init(config)


@pytest.mark.parametrize("call", [
    lambda: k.BasicNode.create(1).add_parent(k.BFlags(1)),
    lambda: k.BasicNode.create(1).add_child("node"),
    lambda: k.BFlags(1).on(1),
    lambda: k.BFlags("x"),
    lambda: k.BProcessContext.BPC.set_flags(-1),
    lambda: k.PyLinkage.init([]),
], ids=["add_parent-flags", "add_child-str", "on-int", "ctor-str", "negative-flags", "init-list"])
def test_arguments_of_the_wrong_class_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call()


def test_none_where_a_node_is_expected():
    node = k.BasicNode.create(2)
    for method in (node.add_parent, node.add_child):
        with pytest.raises(TypeError, match="^node must not be None$"):
            method(None)
