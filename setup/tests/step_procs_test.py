#!/usr/bin/env python3
"""The power cut of step_procs.kill_session against a session it cannot
see all at once: a process signalled to stop may still run for a moment,
and a child it forked just before may show only in a later look at /proc.
The cut must stop every process, those that show late too, before it
kills any, so that none sees another end (a script that sees its compiler
killed would write its failure: no power cut does that).

The session is played by a stand-in for /proc, look by look, so that each
order of events is met every run.

usage: step_procs_test.py
"""
import signal
import unittest
from unittest import mock

import step_procs


class Session:
    """A session whose looks show what looks[n] says: each a dict of pid to
    state ("R" running, "T" stopped); a pid stays as its last look had it."""

    def __init__(self, looks):
        self.looks = looks
        self.n = 0
        self.state = {}
        self.signals = []

    def procs(self, sid):
        look = self.looks[min(self.n, len(self.looks) - 1)]
        self.n += 1
        self.state.update(look)
        return {(pid, "1", "p%d" % pid) for pid in self.state if self.state[pid] != "Z"}

    def fields(self, pid):
        pid = int(pid)
        if pid not in self.state:
            return None
        return [self.state[pid]] + ["0"] * 18 + ["1"]

    def alive(self, procs):
        return {p for p in procs if self.state.get(p[0]) not in (None, "Z")}

    def kill(self, pid, sig):
        self.signals.append((pid, sig))
        if sig == signal.SIGKILL:
            self.state[pid] = "Z"


class KillSession(unittest.TestCase):
    def cut(self, looks):
        s = Session(looks)
        with mock.patch.object(step_procs, "session_procs", s.procs), \
                mock.patch.object(step_procs, "_stat_fields", s.fields), \
                mock.patch.object(step_procs, "alive", s.alive), \
                mock.patch.object(step_procs.os, "kill", s.kill), \
                mock.patch.object(step_procs.time, "sleep", lambda _: None):
            stopped = step_procs.kill_session(42)
        return {pid for pid, _, _ in stopped}, s

    def test_every_process_is_stopped_before_any_is_killed(self):
        cases = (
            # What is there at the first look, and stops at once.
            ("all at once", [{10: "R", 11: "R"}, {10: "T", 11: "T"}], {10, 11}),
            # A process still running at the second look, which shows
            # nothing new, forked a child that shows only at the third.
            ("a child that shows late", [{10: "R"}, {10: "R"}, {10: "T", 12: "R"}, {12: "T"}], {10, 12}),
            # Two rounds of it.
            ("a grandchild that shows later", [{10: "R"}, {10: "R"}, {10: "T", 12: "R"}, {12: "R"},
                                               {12: "T", 13: "R"}, {13: "T"}], {10, 12, 13}),
        )
        for name, looks, expected in cases:
            with self.subTest(name):
                stopped, s = self.cut(looks)
                self.assertEqual(stopped, expected, "stopped by the cut")
                kills = [i for i, (_, sig) in enumerate(s.signals) if sig == signal.SIGKILL]
                stops = [i for i, (_, sig) in enumerate(s.signals) if sig == signal.SIGSTOP]
                self.assertEqual({s.signals[i][0] for i in kills}, expected, "killed by the cut")
                self.assertLess(max(stops), min(kills), "a process was killed before all were stopped")


if __name__ == "__main__":
    unittest.main(verbosity=2)
