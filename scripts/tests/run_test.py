#!/usr/bin/env python3
"""scripts/run as an administrator meets it: a root it did not make is refused untouched, and on
a terminal the first password is asked once, with a confirmation, and never again."""

import os
import pty
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(TOP, "scripts", "run")
ASK = "Choose the administrator password"
CONFIRM = "Type it again to confirm"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read(path, mode="rb"):
    with open(path, mode) as file:
        return file.read()


def snapshot(folder):
    """Every entry under folder with its type, mode, owner, times and content."""
    seen = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            status = os.lstat(path)
            content = read(path) if stat.S_ISREG(status.st_mode) else None
            seen[os.path.relpath(path, folder)] = (status.st_mode, status.st_uid, status.st_mtime_ns, content)
    return seen


def drive(environment, answers, limit=1200):
    """Runs scripts/run on a pseudo-terminal, typing each answer once its prompt has shown.
    Gives everything it printed and its exit status."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(RUN, [RUN], environment)
    shown, pending, typed_up_to = b"", list(answers), 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 5)
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if pending and pending[0][0].encode() in shown[typed_up_to:]:
            typed_up_to = shown.rfind(pending[0][0].encode()) + 1
            os.write(terminal, pending.pop(0)[1].encode())
    else:
        os.kill(pid, 9)
    os.close(terminal)
    _, status = os.waitpid(pid, 0)
    return shown.decode(errors="replace"), os.waitstatus_to_exitcode(status)


def environment_for(root):
    environment = {k: v for k, v in os.environ.items() if k not in ("QBX_ADMIN_PASSWORD_FILE", "XDG_CONFIG_HOME")}
    environment.update(QBX_ROOT=root, QBX_PORT=str(free_port()), TERM="dumb")
    return environment


@unittest.skipUnless(os.geteuid() == 0, "scripts/run needs root")
class ForeignRoot(unittest.TestCase):
    def test_a_root_holding_a_database_and_a_server_is_refused_and_left_as_it_was(self):
        with tempfile.TemporaryDirectory() as root:
            data = os.path.join(root, "var/opt/mssql/data")
            server = os.path.join(root, "opt/mssql/bin/sqlservr")
            os.makedirs(data)
            os.makedirs(os.path.dirname(server))
            with open(os.path.join(data, "sales.mdf"), "wb") as database:
                database.write(b"\x01\x0f\x00\x00" + os.urandom(16380))
            with open(server, "wb") as program:
                program.write(b"#!/bin/sh\necho the real database server\n")
            os.chmod(server, 0o755)
            before = snapshot(root)
            for arguments in ([RUN], [RUN, "stop"]):
                run = subprocess.run(arguments, env=environment_for(root), stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=120, start_new_session=True)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(b"not", run.stderr)
                self.assertIn(root.encode(), run.stderr)
                self.assertEqual(snapshot(root), before)

    def test_a_file_or_a_symbolic_link_as_root_is_refused(self):
        with tempfile.TemporaryDirectory() as parent:
            file = os.path.join(parent, "file")
            with open(file, "wb") as kept:
                kept.write(b"keep")
            os.mkdir(os.path.join(parent, "empty"))
            os.symlink(os.path.join(parent, "empty"), os.path.join(parent, "to-empty"))
            os.symlink(os.path.join(parent, "missing"), os.path.join(parent, "dangling"))
            before = snapshot(parent)
            for root in ("file", "to-empty", "dangling"):
                with self.subTest(root=root):
                    run = subprocess.run([RUN], env=environment_for(os.path.join(parent, root)),
                                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                         start_new_session=True)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(snapshot(parent), before)


@unittest.skipUnless(os.geteuid() == 0, "scripts/run needs root")
class PasswordPrompt(unittest.TestCase):
    def test_entries_that_never_agree_end_the_run_before_anything_is_built(self):
        with tempfile.TemporaryDirectory() as parent:
            root = os.path.join(parent, "root")
            answers = [(ASK, "one\n"), (CONFIRM, "two\n")] * 3
            shown, status = drive(environment_for(root), answers, limit=120)
            self.assertEqual(status, 1, shown)
            self.assertEqual(shown.count(ASK), 3, shown)
            self.assertEqual(shown.count("The two entries differ"), 3, shown)
            self.assertIn("no password chosen", shown)
            self.assertNotIn("== dependencies", shown)
            self.assertFalse(os.path.exists(os.path.join(root, "admin-password")))


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"), "needs root and /dev/fuse")
class TerminalRun(unittest.TestCase):
    def setUp(self):
        self.parent = tempfile.mkdtemp()
        self.root = os.path.join(self.parent, "root")
        self.environment = environment_for(self.root)

    def tearDown(self):
        self.run_script("stop")
        shutil.rmtree(self.parent, ignore_errors=True)

    def test_the_password_is_asked_once_with_a_confirmation_and_never_again(self):
        answers = [(ASK, "pass word 1\n"), (CONFIRM, "pass word 1\n")]
        shown, status = drive(self.environment, answers)
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.count(ASK), 1, shown)
        self.assertEqual(shown.count(CONFIRM), 1, shown)
        self.assertNotIn("pass word 1", shown)
        self.assertIn("qbxcmd cSetKeyUnplug -> OK", shown)
        self.assertIn("qbxcmd cSetKeyPlug -> OK", shown)

        password = os.path.join(self.root, "admin-password")
        self.assertEqual(stat.S_IMODE(os.stat(password).st_mode), 0o600)
        self.assertEqual(read(password, "r"), "pass word 1\n")
        for log in ("qbx_s.log", "qbxflt.log"):
            path = os.path.join(self.root, "var/log/qbx", log)
            self.assertIn(path, shown)
            self.assertTrue(os.path.isfile(path), path)

        again, status = drive(self.environment, [])
        self.assertEqual(status, 0, again)
        self.assertNotIn(ASK, again)
        self.assertIn("qbxcmd cSetKeyPlug -> OK", again)

    def test_a_replaced_certificate_is_refused_naming_both_fingerprints(self):
        with tempfile.NamedTemporaryFile("w") as password:
            password.write("pass word 2\n")
            password.flush()
            self.environment["QBX_ADMIN_PASSWORD_FILE"] = password.name
            first = self.run_script()
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        accepted = first.stdout.split("SHA-256 fingerprint ")[1].split()[0]

        self.assertEqual(self.run_script("stop").returncode, 0)
        for name in ("qbx_s.crt", "qbx_s.key"):
            os.remove(os.path.join(self.root, "etc/qbx", name))  # the service makes a new pair
        second = self.run_script()
        self.assertEqual(second.returncode, 1, second.stdout)
        presented = subprocess.run([os.path.join(self.root, "opt/QBX/QBX_S"), "--fingerprint"], env=self.environment,
                                   capture_output=True, text=True, timeout=60).stdout.strip()
        self.assertNotEqual(presented, accepted)
        self.assertIn("has changed", second.stderr)
        self.assertIn(accepted, second.stderr)
        self.assertIn(presented, second.stderr)
        self.assertNotIn("cSetKeyUnplug", second.stdout)

    def run_script(self, *arguments):
        return subprocess.run([RUN, *arguments], env=self.environment, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=1200, start_new_session=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
