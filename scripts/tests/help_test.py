#!/usr/bin/env python3
"""Every program of the system answers --help with its usage, and QBX_S started by hand says how
it is meant to be started instead of ending silently.
    help_test.py QBXFlt QBX_S qbxsc qbxcmd qbxctl     (paths of the built programs)"""

import os
import subprocess
import sys
import tempfile
import unittest

PROGRAMS = {}


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                          start_new_session=True, **options)


class Help(unittest.TestCase):
    def test_every_program_prints_its_usage_and_succeeds(self):
        expected = {
            "QBXFlt": ["--attach DIR", "--sqlserver-exe PATH", "--stop-timeout"],
            "QBX_S": ["/install", "--set-password", "--init-key", "--export-key FILE", "--import-key FILE"],
            "qbxsc": ["create <name>", "start <name>", "Exit status"],
            "qbxcmd": ["GetQBXKey", "--accept-fingerprint", "3  unreachable"],
            "qbxctl": ["encipher FILE...", "--password-file", "send COMMAND", "3  the service could not be reached"],
        }
        for name, words in expected.items():
            with self.subTest(program=name):
                shown = run([PROGRAMS[name], "--help"])
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith("usage: "), shown.stdout)
                for word in words:
                    self.assertIn(word, shown.stdout)

    def test_qbx_s_started_by_hand_says_how_it_is_started(self):
        with tempfile.TemporaryDirectory() as root:
            environment = dict(os.environ, QBX_ROOT=root, QBX_SCM="builtin")
            environment.pop("QBX_SERVICE", None)
            shown = run([PROGRAMS["QBX_S"]], env=environment)
            self.assertEqual(shown.returncode, 2)
            self.assertIn("service manager", shown.stderr)
            self.assertIn("QBX_S /install", shown.stderr)
            self.assertFalse(os.path.exists(os.path.join(root, "etc/qbx/keymaterial")))


if __name__ == "__main__":
    PROGRAMS.update(zip(["QBXFlt", "QBX_S", "qbxsc", "qbxcmd", "qbxctl"], sys.argv[1:6]))
    del sys.argv[1:6]
    unittest.main(verbosity=2)
