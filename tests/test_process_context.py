"""Process context, return codes (native BRC, reached through the test module) and the OS user."""

from __future__ import annotations

import os
import pwd

import pytest
import vorn_test_ext as ext

import pyvorn_kernel as k
import vorn
from pyvorn_kernel import BProcessContext

CAST_ERROR = "^Unable to cast Python instance of type "


@pytest.fixture
def bpc():
    """The process-wide context, restored afterwards."""
    pc = BProcessContext.BPC
    flags, topic = pc.flags(), pc.topic(BProcessContext.TP_TYPE)
    yield pc
    pc.replace_flags(flags)
    pc.set_topic(BProcessContext.TP_TYPE, topic)


def test_constants_and_start_state(bpc):
    assert (BProcessContext.CACHE_ONLY, BProcessContext.TP_TYPE) == (1, 0)
    assert not hasattr(BProcessContext, "N_UNS_TOPICS")
    assert bpc.flags() == 0
    assert bpc.topic(BProcessContext.TP_TYPE) == 0


def test_flag_operations_are_seen_natively(bpc):
    bpc.set_flags(BProcessContext.CACHE_ONLY)
    assert bpc.flags_on(BProcessContext.CACHE_ONLY) and ext.pc_flags() == 1
    bpc.set_flags(0x6)
    assert BProcessContext.BPC.flags() == 0x7 and ext.pc_flags() == 0x7
    bpc.reset_flags(0x2)
    assert bpc.flags() == 0x5
    assert not bpc.flags_on(0x2)
    bpc.replace_flags(0x10)
    assert bpc.flags() == 0x10
    bpc.set_reset_flags(1, 1)  # the reset wins
    assert not bpc.flags_on(BProcessContext.CACHE_ONLY) and bpc.flags() == 0x10


def test_topics(bpc):
    bpc.set_topic(0, 7)
    assert BProcessContext.BPC.topic(BProcessContext.TP_TYPE) == 7
    assert ext.pc_topic(0) == 7
    for call, index in ((lambda: bpc.topic(1), 1), (lambda: bpc.set_topic(1, 3), 1),
                        (lambda: ext.pc_topic(5), 5)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"Unknown topic {index}"
    assert bpc.topic(0) == 7


@pytest.mark.parametrize("call", [lambda pc: pc.set_flags(2**32), lambda pc: pc.topic(-1),
                                  lambda pc: pc.set_topic(0, -2)])
def test_values_outside_32_bits_are_refused(bpc, call):
    with pytest.raises(TypeError):
        call(bpc)
    assert bpc.flags() == 0 and bpc.topic(0) == 0


# ---- return codes -----------------------------------------------------------------------------

class LengthOnly:
    """An RC whose instances have a length but no __bool__."""

    def __len__(self):
        return 0


class FailingBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_new_rc_collects_errors():
    rc = ext.new_rc()
    assert isinstance(rc, vorn.RC) and rc is not vorn.RC_TRUE
    assert ext.rc_truth(rc) is True
    assert ext.rc_add_text(rc, "caf\u00e9 failed") is rc
    assert ext.rc_truth(rc) is False
    assert ext.rc_error(rc) == "caf\u00e9 failed"
    assert ext.rc_payload(rc) == "caf\u00e9 failed"


@pytest.mark.parametrize("rc, truth", [(True, True), (False, False), (None, False),
                                       (vorn.RC_TRUE, True), (0, False), (1.5, True)])
def test_rc_truth(rc, truth):
    assert ext.rc_truth(rc) is truth


@pytest.mark.parametrize("rc", [LengthOnly(), FailingBool()], ids=["len-only", "failing-bool"])
def test_rc_without_usable_truth_is_a_cast_error(rc):
    with pytest.raises(RuntimeError, match=CAST_ERROR + f"<class '{__name__}.{type(rc).__name__}'>"):
        ext.rc_truth(rc)


def test_rc_class_with_only_a_length_fails_every_truth_test():
    class LengthOnlyRC(LengthOnly):
        @staticmethod
        def new_rc():
            return LengthOnlyRC()

        def add_error(self, x):
            return self

    config = dict(vorn.CONFIG)
    k.PyLinkage.init(config)
    vorn.rc.LENGTH_ONLY_RC_TRUE = LengthOnlyRC()
    try:
        config[k.RC_TRUE_NAME] = "LENGTH_ONLY_RC_TRUE"
        rc = ext.new_rc()
        assert type(rc) is LengthOnlyRC
        with pytest.raises(RuntimeError, match=CAST_ERROR):
            ext.rc_truth(rc)
    finally:
        del vorn.rc.LENGTH_ONLY_RC_TRUE


def test_python_error_of_an_rc_method_propagates():
    class Grumpy:
        def error(self):
            raise LookupError("no error text")

    with pytest.raises(LookupError, match="^no error text$"):
        ext.rc_error(Grumpy())


# ---- operating-system user ----------------------------------------------------------------------

def test_os_user():
    me = k.OsUser.me
    assert me.name() == pwd.getpwuid(os.geteuid()).pw_name
    assert k.OsUser.me.name() == me.name()
