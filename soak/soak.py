#!/usr/bin/env python3
"""The soak's load, faults and checks over a system that scripts/soak has laid out and started.

Load: trusted writers (the database server's stand-in, one process per request) on protected
files at random offsets and sizes, each file with an in-memory shadow of its plain bytes;
the database engine (sqlite3 with the soak's VFS) in transactions; untrusted readers; fio on an
unprotected file; the console CLI switching export and reading the status. Faults: kill -9 of
QBXFlt and of QBX_S followed by the recovery, protection off and on (the key replugged), a full
file system and a read-only remount. Checks, continuous and final: no 8-byte block of a header
region is stored plain; every byte written reads back; the database passes integrity_check and
holds every committed row; the service answers (p99); the daemons' descriptors and resident
memory do not grow. Prints a summary table; exits 1 when anything failed.
"""

import argparse
import hashlib
import os
import random
import signal
import subprocess
import sys
import threading
import time

HEADER = 8192
SIGNATURE = bytes([0x01, 0x0F, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00])
SIGNATURES = (SIGNATURE, bytes([0x01, 0x0F, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00]), b"TAPE\x00\x00\x03\x00")
FILE_SIZE = 192 * 1024
COMMAND_SECONDS = 60  # no single command of the load may take longer


class Soak:
    def __init__(self, options):
        self.o = options
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.running = threading.Event()  # cleared while a fault pauses the load
        self.running.set()
        self.active = 0  # load steps in progress
        self.active_changed = threading.Condition(self.lock)
        self.fault_generation = 0  # bumped at the start and the end of every fault
        self.in_fault = False
        self.counts = {}
        self.faults = {}
        self.recoveries = 0
        self.failures = []
        self.latencies = []
        self.unanswered = 0
        self.samples = {"QBXFlt": {}, "QBX_S": {}}
        self.rng = random.Random(options.seed)

    # ---- bookkeeping ---------------------------------------------------------------------------
    def count(self, what, amount=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + amount

    def fail(self, what):
        with self.lock:
            self.failures.append(f"{time.strftime('%H:%M:%S')} {what}")
        print(f"soak: FAILURE: {what}", file=sys.stderr, flush=True)

    def log(self, text):
        print(f"soak {time.strftime('%H:%M:%S')}: {text}", flush=True)

    # A load step: waits while a fault pauses the load; tells whether a fault overlapped it.
    class Step:
        def __init__(self, soak):
            self.soak = soak

        def __enter__(self):
            s = self.soak
            while not s.stop.is_set():
                s.running.wait(1)
                with s.lock:
                    if s.running.is_set():
                        s.active += 1
                        self.generation = s.fault_generation
                        self.faulted_at_start = s.in_fault
                        return self
            raise StopIteration

        def disturbed(self):
            s = self.soak
            with s.lock:
                return self.faulted_at_start or s.in_fault or s.fault_generation != self.generation

        def __exit__(self, *_):
            s = self.soak
            with s.lock:
                s.active -= 1
                s.active_changed.notify_all()
            return False

    def quiesce(self):
        """Pauses the load and waits for the steps in progress to end."""
        self.running.clear()
        with self.lock:
            deadline = time.time() + COMMAND_SECONDS * 2
            while self.active > 0 and time.time() < deadline:
                self.active_changed.wait(1)

    def fault_edge(self, inside):
        with self.lock:
            self.fault_generation += 1
            self.in_fault = inside

    # ---- programs --------------------------------------------------------------------------------
    def run(self, argv, data=None, timeout=COMMAND_SECONDS):
        try:
            done = subprocess.run(argv, input=data, capture_output=True, timeout=timeout)
            return done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired:  # run() kills the child before raising
            return -1, b"", b"timed out"

    def trusted_read(self, path, offset, length):
        rc, out, err = self.run([self.o.sqlservr, "read", path, str(offset), str(length)])
        return out if rc == 0 else None

    def trusted_write(self, path, offset, data):
        rc, _, err = self.run([self.o.sqlservr, "write", path, str(offset)], data)
        return rc == 0

    def ctl(self, *words):
        return self.run([self.o.qbxctl, "--settings", self.o.settings, "--password-file", self.o.password_file, *words])

    def daemon_pid(self, exe):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe") == exe:
                        return int(entry)
                except OSError:
                    pass
        return None

    def mounted(self):
        with open("/proc/self/mounts") as mounts:
            return any(line.split()[1] == self.o.data and line.split()[2].startswith("fuse") for line in mounts)

    def protection_on(self):
        rc, out, _ = self.ctl("status")
        return rc == 0 and out.strip() == b"Running"

    def wait_for(self, condition, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.2)
        return False

    # ---- trusted writers on protected files -----------------------------------------------------
    def create_files(self):
        self.files = []
        for index in range(self.o.files):
            path = os.path.join(self.o.data, f"soak-{index}.mdf")
            content = bytearray(self.rng.randbytes(FILE_SIZE))
            content[0:8] = SIGNATURE
            if not self.trusted_write(path, 0, bytes(content)):
                raise SystemExit(f"soak: cannot create {path} as the trusted server")
            self.files.append({"path": path, "name": os.path.basename(path), "shadow": content,
                               "lock": threading.Lock(), "pending": None})

    def resolve_pending(self, entry):
        """A write a fault broke off may have reached the disk in part: each byte is old or new."""
        offset, old, new = entry["pending"]
        got = self.trusted_read(entry["path"], offset, len(new))
        if got is None or len(got) != len(new):
            return False
        for i, byte in enumerate(got):
            if byte != old[i] and byte != new[i]:
                self.fail(f"{entry['name']}: byte {offset + i} is {byte:#04x} after a broken-off write, "
                          f"neither the old {old[i]:#04x} nor the new {new[i]:#04x}")
                break
        entry["shadow"][offset:offset + len(new)] = got
        entry["pending"] = None
        return True

    def writer(self, files):
        rng = random.Random(self.rng.random())
        while not self.stop.is_set():
            entry = rng.choice(files)
            try:
                with self.Step(self) as step, entry["lock"]:
                    if entry["pending"] and not self.resolve_pending(entry):
                        continue
                    if rng.random() < 0.6:
                        self.write_step(entry, rng, step)
                    else:
                        self.read_step(entry, rng, step)
            except StopIteration:
                return

    def random_range(self, rng):
        size = rng.choice((1, 7, 512, 513, 4096, 8192, rng.randint(1, 20000)))
        if rng.random() < 0.6:
            offset = rng.randrange(0, HEADER + 512)
        else:
            offset = rng.randrange(0, FILE_SIZE)
        size = max(1, min(size, FILE_SIZE - offset))
        return offset, size

    def write_step(self, entry, rng, step):
        offset, size = self.random_range(rng)
        data = bytearray(rng.randbytes(size))
        for at in range(offset, min(offset + size, 8)):  # the signature stays
            data[at - offset] = SIGNATURE[at]
        old = bytes(entry["shadow"][offset:offset + size])
        if self.trusted_write(entry["path"], offset, bytes(data)):
            entry["shadow"][offset:offset + size] = data
            self.count("trusted writes")
            self.count("bytes written", size)
            if offset < HEADER:  # the write's blocks as stored, at once
                self.plain_blocks(entry["name"], self.stored(entry["name"], HEADER), entry["shadow"])
        elif step.disturbed():
            entry["pending"] = (offset, old, bytes(data))
            self.count("writes refused during faults")
        else:
            entry["pending"] = (offset, old, bytes(data))
            self.fail(f"{entry['name']}: trusted write of {size} bytes at {offset} failed outside any fault")

    def read_step(self, entry, rng, step):
        offset, size = self.random_range(rng)
        got = self.trusted_read(entry["path"], offset, size)
        if got is None:
            if step.disturbed():
                self.count("reads refused during faults")
            else:
                self.fail(f"{entry['name']}: trusted read of {size} bytes at {offset} failed outside any fault")
            return
        want = bytes(entry["shadow"][offset:offset + size])
        if got != want:
            first = next(i for i in range(min(len(got), len(want)) + 1) if i == min(len(got), len(want)) or got[i] != want[i])
            self.fail(f"{entry['name']}: read {len(got)} of {size} bytes at {offset}; first difference at byte "
                      f"{offset + first}")
        else:
            self.count("trusted reads checked")

    # ---- header regions as stored -------------------------------------------------------------
    def stored(self, name, length):
        with open(os.path.join(self.o.under, name), "rb") as file:
            return file.read(length)

    def plain_blocks(self, name, stored, plain):
        """Blocks of the header region stored as the server sees them (DES never maps a block to itself)."""
        blocks = [b for b in range(0, min(len(stored), len(plain), HEADER) - 7, 8) if stored[b:b + 8] == plain[b:b + 8]]
        if blocks:
            self.fail(f"{name}: {len(blocks)} block(s) of the header region stored plain, the first at byte {blocks[0]}")
        if stored[:8] in SIGNATURES:
            self.fail(f"{name}: a plain signature stored on disk")
        return not blocks

    def scan(self):
        for entry in self.files:
            with entry["lock"]:
                if entry["pending"]:
                    continue
                self.plain_blocks(entry["name"], self.stored(entry["name"], HEADER), entry["shadow"])
                self.count("header regions scanned")
        with self.db_lock:
            if os.path.exists(os.path.join(self.o.under, "soak.db")):
                plain = self.trusted_read(self.db_path, 0, HEADER)
                if plain is not None and plain[:8] == SIGNATURE:
                    self.plain_blocks("soak.db", self.stored("soak.db", HEADER), plain)
                    self.count("header regions scanned")

    def scanner(self):
        while not self.stop.wait(1.0):
            try:
                with self.Step(self):
                    self.scan()
            except StopIteration:
                return

    # ---- untrusted readers ------------------------------------------------------------------------
    def untrusted_reader(self):
        rng = random.Random(self.rng.random())
        while not self.stop.wait(0.05):
            entry = rng.choice(self.files)
            try:
                with self.Step(self) as step, entry["lock"]:
                    if entry["pending"]:
                        continue
                    offset, size = self.random_range(rng)
                    try:
                        with open(entry["path"], "rb") as file:
                            file.seek(offset)
                            seen = file.read(size)
                    except OSError as error:
                        if not step.disturbed():
                            self.fail(f"{entry['name']}: an untrusted read failed outside any fault: {error}")
                        continue
                    stored = self.stored(entry["name"], FILE_SIZE)[offset:offset + size]
                    if seen != stored:
                        self.fail(f"{entry['name']}: an untrusted reader saw other bytes than those stored at {offset}")
                    shadow = entry["shadow"][offset:offset + size]
                    if offset + size > HEADER and seen[max(0, HEADER - offset):] != shadow[max(0, HEADER - offset):]:
                        self.fail(f"{entry['name']}: beyond the header region the stored bytes differ from those written")
                    self.count("untrusted reads")
            except StopIteration:
                return

    # ---- the database engine -----------------------------------------------------------------------
    def sql(self, statements):
        # The database is opened through the VFS that keeps the signature in its first 8 bytes.
        script = f".load {self.o.vfs}\n.open file:{self.db_path}?vfs=qbxsoak\n.timeout 5000\n{statements}\n"
        rc, out, err = self.run([self.o.sqlite3, "-bail", "-batch", ":memory:"], script.encode())
        return rc == 0, out.decode(errors="replace").strip(), err.decode(errors="replace").strip()

    def database(self):
        rng = random.Random(self.rng.random())
        # committed: rows after the last transaction known to be committed; db_alternative: rows
        # had the transaction that a fault broke off been committed.
        ok, _, err = self.sql("PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;"
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB, h TEXT);")
        if not ok:
            self.fail(f"soak.db cannot be created: {err}")
            return
        transactions = 0
        while not self.stop.wait(0.02):
            try:
                with self.Step(self) as step, self.db_lock:
                    if self.db_alternative is not None or transactions % 50 == 49:
                        if not self.check_database("during the load", step):
                            continue
                    transactions += 1
                    self.transaction(rng, step)
            except StopIteration:
                return

    def transaction(self, rng, step):
        rows = rng.randint(1, 20)
        size = rng.choice((10, 300, 3000, 9000))
        changes = "".join(f"UPDATE t SET v=randomblob({rng.randint(1, 5000)}), h=NULL WHERE id={rng.randint(1, 1 + self.committed)};"
                          for _ in range(rng.randint(0, 2)))
        ok, out, err = self.sql(
            f"BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{rows}) "
            f"INSERT INTO t(v) SELECT randomblob({size}) FROM n; {changes}"
            f"DELETE FROM t WHERE id IN (SELECT id FROM t ORDER BY random() LIMIT max(0, (SELECT count(*) FROM t) - 1000));"
            f"UPDATE t SET h=hex(sha3(v)) WHERE h IS NULL; SELECT count(*) FROM t; COMMIT;")
        if ok:
            self.committed = int(out.splitlines()[-1])
            self.count("database transactions")
        elif step.disturbed():
            self.db_alternative = int(out.splitlines()[-1]) if out else None
            if self.db_alternative is None:
                self.db_alternative = self.committed
            self.count("transactions refused during faults")
        else:
            self.fail(f"soak.db: a transaction failed outside any fault: {err}")

    def check_database(self, when, step=None):
        ok, out, err = self.sql("PRAGMA integrity_check; SELECT count(*) FROM t; "
                                "SELECT count(*) FROM t WHERE h IS NOT hex(sha3(v));")
        if not ok:
            if step is None or not step.disturbed():
                self.fail(f"soak.db cannot be checked {when}: {err}")
            return False
        lines = out.splitlines()
        if lines[0] != "ok":
            self.fail(f"soak.db {when}: integrity_check says {lines[:3]}")
        rows, damaged = int(lines[-2]), int(lines[-1])
        if rows not in (self.committed, self.db_alternative):
            self.fail(f"soak.db {when}: {rows} rows, {self.committed} committed")
        self.committed, self.db_alternative = rows, None
        if damaged:
            self.fail(f"soak.db {when}: {damaged} rows whose hash does not match their value")
        self.count("database checks")
        return True

    # ---- fio on an unprotected file -------------------------------------------------------------
    def fio(self):
        path = os.path.join(self.o.data, "plain.bin")
        while not self.stop.wait(0.5):
            try:
                with self.Step(self) as step:
                    rc, out, err = self.run(["fio", "--name=soak", f"--filename={path}", "--size=4m", "--bs=4k",
                                             "--rw=randwrite", "--ioengine=psync", "--verify=crc32c", "--do_verify=1",
                                             "--verify_state_save=0",
                                             "--runtime=20", "--output-format=terse", "--terse-version=3"], timeout=120)
                    if rc == 0:
                        self.count("fio runs verified")
                    elif step.disturbed():
                        self.count("fio runs broken off by faults")
                    else:
                        self.fail(f"fio on the unprotected file failed outside any fault: {err.decode(errors='replace')[-300:]}")
            except StopIteration:
                return

    # ---- the console and the service's answers ------------------------------------------------------
    def console(self):
        rng = random.Random(self.rng.random())
        while not self.stop.wait(0.5):
            try:
                with self.Step(self) as step:
                    started = time.monotonic()
                    rc, out, _ = self.ctl("status")
                    took = time.monotonic() - started
                    if rc == 0:
                        with self.lock:
                            self.latencies.append(took)
                    elif not step.disturbed():
                        with self.lock:
                            self.unanswered += 1
                        self.fail(f"the service did not answer status outside any fault (exit {rc})")
                    if rng.random() < 0.15:
                        rc, _, err = self.ctl("export", rng.choice(("allow", "forbid")))
                        if rc == 0:
                            self.count("export switched")
                        elif not step.disturbed():
                            self.fail(f"export switch refused outside any fault: {err.decode(errors='replace')}")
            except StopIteration:
                return

    def sampler(self):
        while not self.stop.wait(2.0):
            for name, exe in (("QBXFlt", self.o.flt_exe), ("QBX_S", self.o.service_exe)):
                pid = self.daemon_pid(exe)
                if pid is None:
                    continue
                try:
                    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
                    with open(f"/proc/{pid}/status") as status:
                        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
                except (OSError, StopIteration):
                    continue
                self.samples[name].setdefault(pid, []).append((time.monotonic(), descriptors, rss))

    # ---- faults ------------------------------------------------------------------------------------
    def recover_filter(self):
        """The README's recovery: unmount the dead mount, start the filter, plug the key, then the load."""
        subprocess.run(["fusermount3", "-u", self.o.data], capture_output=True)
        if self.mounted():
            subprocess.run(["umount", "-l", self.o.data], capture_output=True)
        rc, _, err = self.run([self.o.qbxsc, "start", "QBXFlt"])
        if rc != 0 or not self.wait_for(self.mounted, 20):
            self.fail(f"QBXFlt did not attach again: {err.decode(errors='replace')}")
            return False
        if not self.wait_for(lambda: self.ctl("on")[0] == 0 and self.protection_on(), 30):
            self.fail("protection did not come back on after QBXFlt was restarted")
            return False
        return True

    def kill(self, name, exe):
        """kill -9 of the daemon at a random moment of the load; False when it was not running."""
        time.sleep(self.rng.uniform(0, 2))
        pid = self.daemon_pid(exe)
        if pid is None:
            self.fail(f"{name} is not running")
            return False
        self.fault_edge(True)
        os.kill(pid, signal.SIGKILL)
        return True

    def kill_filter(self):
        if not self.kill("QBXFlt", self.o.flt_exe):
            return False
        self.quiesce()  # the steps in flight fail with "Transport endpoint is not connected"
        return self.recover_filter()

    def kill_service(self):
        if not self.kill("QBX_S", self.o.service_exe):
            return False
        time.sleep(self.rng.uniform(0.5, 2))  # the load goes on: the filter keeps its key
        rc, _, err = self.run([self.o.qbxsc, "start", "QBX_S"])
        if rc != 0 or not self.wait_for(self.protection_on, 30):
            self.fail(f"QBX_S did not come back: {err.decode(errors='replace')}")
            return False
        return True

    def replug(self):
        self.fault_edge(True)
        if self.ctl("off")[0] != 0:
            self.fail("protection could not be switched off")
        time.sleep(self.rng.uniform(0.5, 2))
        if not self.wait_for(lambda: self.ctl("on")[0] == 0 and self.protection_on(), 30):
            self.fail("protection could not be switched on again")
            return False
        return True

    def full_disk(self):
        self.fault_edge(True)
        filler = os.path.join(self.o.under, "filler")
        stats = os.statvfs(self.o.under)
        subprocess.run(["fallocate", "-l", str(stats.f_bavail * stats.f_frsize), filler], capture_output=True)
        subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=64k", "oflag=append", "conv=notrunc"],
                       capture_output=True, timeout=COMMAND_SECONDS)
        after = os.statvfs(self.o.under)
        self.log(f"file system full: {after.f_bavail * after.f_frsize} bytes left")
        time.sleep(self.rng.uniform(3, 6))
        os.remove(filler)
        return True

    def read_only(self):
        self.fault_edge(True)
        self.quiesce()  # nothing may hold a file open for writing while the file system turns read-only
        for _ in range(10):
            rc, _, err = self.run(["mount", "-o", "remount,ro", self.o.under])
            if rc == 0:
                break
            time.sleep(0.5)
        else:
            self.log(f"the read-only remount was refused: {err.decode(errors='replace').strip()}")
            return False
        self.running.set()
        time.sleep(self.rng.uniform(3, 6))
        self.quiesce()
        rc, _, err = self.run(["mount", "-o", "remount,rw", self.o.under])
        if rc != 0:
            self.fail(f"the file system did not turn writable again: {err.decode(errors='replace')}")
            return False
        return True

    def fault_loop(self, deadline):
        kinds = [("kill -9 QBXFlt", self.kill_filter), ("kill -9 QBX_S", self.kill_service),
                 ("key replugged", self.replug), ("file system full", self.full_disk),
                 ("read-only remount", self.read_only)]
        while True:
            order = kinds[:]
            self.rng.shuffle(order)
            for name, inject in order:
                if self.stop.wait(self.rng.uniform(3, self.o.gap)) or time.time() > deadline:
                    return
                self.log(f"fault: {name}")
                with self.lock:
                    self.faults[name] = self.faults.get(name, 0) + 1
                try:
                    recovered = inject()
                finally:
                    self.fault_edge(False)
                    self.running.set()
                if recovered:
                    self.recoveries += 1

    # ---- the run -------------------------------------------------------------------------------------
    def final_checks(self):
        self.quiesce()
        self.stop.set()
        for entry in self.files:
            if entry["pending"]:
                self.resolve_pending(entry)
            got = self.trusted_read(entry["path"], 0, FILE_SIZE)
            if got != bytes(entry["shadow"]):
                self.fail(f"{entry['name']}: the whole file read back differs from what was written")
            else:
                self.count("files read back whole")
        self.scan()
        self.check_database("at the end")

    def growth(self):
        """Each daemon run's settled descriptors and memory, early against late: the least of its
        second quarter of samples against the least of its last quarter, so that a passing peak
        (a password hash takes 64 MiB for a moment) is not taken for growth."""
        rows = []
        for name, incarnations in self.samples.items():
            for pid, samples in incarnations.items():
                if len(samples) < 8:
                    continue
                n = len(samples)
                early, late = samples[n // 4:n // 2], samples[3 * n // 4:]
                minutes = (samples[-1][0] - early[0][0]) / 60
                fd0, fd1 = min(s[1] for s in early), min(s[1] for s in late)
                rss0, rss1 = min(s[2] for s in early), min(s[2] for s in late)
                rows.append((name, pid, minutes, fd0, fd1, rss0, rss1))
                if minutes >= 1 and (fd1 - fd0 > 32 or rss1 - rss0 > 65536):
                    self.fail(f"{name} (pid {pid}) grows: descriptors {fd0} -> {fd1}, "
                              f"resident {rss0} -> {rss1} KiB in {minutes:.1f} min")
        return rows

    def report(self, seconds, growth):
        latencies = sorted(self.latencies)
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else float("nan")
        print(f"\n== soak summary ({seconds / 60:.1f} minutes)")
        print(f"{'operations':<40}{'count':>14}")
        for what in sorted(self.counts):
            print(f"  {what:<38}{self.counts[what]:>14}")
        print(f"{'faults injected':<40}{sum(self.faults.values()):>14}")
        for what in sorted(self.faults):
            print(f"  {what:<38}{self.faults[what]:>14}")
        print(f"{'recoveries':<40}{self.recoveries:>14}")
        print(f"{'service answers (status)':<40}{len(latencies):>14}")
        print(f"  {'p50 / p99 / max (ms)':<38}{p(0.5):>8.1f} / {p(0.99):.1f} / {p(1.0):.1f}")
        print(f"  {'unanswered outside faults':<38}{self.unanswered:>14}")
        print("daemon    runs  longest (min)  most descriptors gained  most resident KiB gained")
        for name in self.samples:
            runs = [row for row in growth if row[0] == name]
            if runs:
                print(f"  {name:<8}{len(runs):>4}{max(r[2] for r in runs):>15.1f}"
                      f"{max(r[4] - r[3] for r in runs):>25}{max(r[6] - r[5] for r in runs):>25}")
        print(f"{'failures':<40}{len(self.failures):>14}")
        for failure in self.failures[:20]:
            print(f"  {failure}")

    def main(self):
        self.db_lock = threading.Lock()
        self.db_path = os.path.join(self.o.data, "soak.db")
        self.committed, self.db_alternative = 0, None
        self.create_files()
        began = time.time()
        deadline = began + self.o.minutes * 60
        groups = [self.files[i::self.o.writers] for i in range(self.o.writers)]
        workers = [threading.Thread(target=self.writer, args=(g,), daemon=True) for g in groups if g]
        workers += [threading.Thread(target=t, daemon=True) for t in
                    (self.database, self.untrusted_reader, self.fio, self.console, self.scanner, self.sampler)]
        for worker in workers:
            worker.start()
        self.log(f"load started: {len(workers)} workers, {len(self.files)} protected files, for {self.o.minutes} min")
        faults = threading.Thread(target=self.fault_loop, args=(deadline - 10,), daemon=True)
        faults.start()
        while time.time() < deadline and not (self.o.stop_at_failure and self.failures):
            time.sleep(1)
        self.stop.set()
        faults.join(COMMAND_SECONDS * 3)
        self.running.set()
        for worker in workers:
            worker.join(COMMAND_SECONDS * 2)
        self.stop.clear()
        self.final_checks()
        self.report(time.time() - began, self.growth())
        return 1 if self.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, required=True)
    for name in ("data", "under", "sqlservr", "sqlite3", "vfs", "qbxctl", "qbxsc", "settings", "password-file",
                 "flt-exe", "service-exe"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--files", type=int, default=6)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--gap", type=float, default=15, help="longest pause between faults, seconds")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--stop-at-failure", action="store_true")
    options = parser.parse_args()
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 32)
    print(f"soak: seed {options.seed}", flush=True)
    sys.exit(Soak(options).main())


if __name__ == "__main__":
    main()
