"""The model the cluster tests compute on workers (workers import it by its class ids)."""

from __future__ import annotations

import os
import signal

import vorn
from vorn.traitable import ID, RUNTIME, Traitable, trait


class Desk(Traitable):
    name: str = trait(ID)
    shift: float = 0.0

    def shift_set(self, t, shift):
        if abs(shift) >= 1.0:
            return vorn.RC_TRUE.new_rc().add_error(f"shift {shift} out of range")
        return self.raw_set_trait_value(t, shift)


class Deal(Traitable):
    key: str = trait(ID)
    notional: float = 0.0
    desk = trait()
    kill_marker: str = ""  # when set: the first process computing this deal kills itself
    value: float = trait(RUNTIME)
    pid: int = trait(RUNTIME)

    def value_get(self):
        if self.kill_marker and not os.path.exists(self.kill_marker):
            open(self.kill_marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        if self.notional < 0:
            raise ValueError("negative notional")
        return self.notional * (1.0 + self.desk.shift)

    def pid_get(self):
        return os.getpid()
