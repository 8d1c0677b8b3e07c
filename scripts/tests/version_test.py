#!/usr/bin/env python3
"""Every program of the system answers --version with its name and the project's version and
succeeds; the windowed ones do so without a display.
    version_test.py VERSION NAME=PATH...     (the project's version, the built programs)"""

import os
import subprocess
import sys
import unittest

VERSION = ""
PROGRAMS = {}


class Version(unittest.TestCase):
    def test_every_program_prints_its_name_and_the_project_version(self):
        # An empty version (project() without one) would print "NAME " and still match below.
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        # No display of any kind: a windowed program that started its window system first would fail.
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        for name, path in PROGRAMS.items():
            with self.subTest(program=name):
                shown = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60,
                                       stdin=subprocess.DEVNULL, env=environment, start_new_session=True)
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr), (0, f"{name} {VERSION}\n", ""))

if __name__ == "__main__":
    VERSION = sys.argv[1]
    PROGRAMS.update(argument.split("=", 1) for argument in sys.argv[2:])
    del sys.argv[1:]
    unittest.main(verbosity=2)
