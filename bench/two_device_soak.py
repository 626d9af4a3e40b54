#!/usr/bin/env python3
"""Two-device soak: two devices and a third writer on the drive edit one zone at random while the
real engine syncs both devices, with passes killed at random moments and the server restarted.

Writers: device A and device B (their own local folders and state databases, synced by
bench_pass_runner) and the drive itself (WebDAV requests of another client). Each writes new
files, edits (some of the same size, some in the same second as a pass), appends, truncates in
place, renames, copies with the old file's time (tar, cp -p), changes a file into a folder and
back, and deletes. Passes of both devices run one after the other or side by side, some with the
drive or the device itself writing during the pass, some killed with SIGKILL; the server is
restarted twice while a pass runs.

Every version a writer writes is remembered by its bytes. A writer that changes, truncates or
deletes a file it holds (or replaces it by a folder) supersedes the version it held there; every
other version must survive. At the end both devices are synced until neither has anything left to
do, and the soak checks that:
  - the three trees (A, B, the drive's zone) are equal, byte for byte;
  - every version that no writer superseded is in them (as the current file or a conflict copy);
  - no conflict copy is byte-identical to the file it was set aside from;
  - no temporary file of the engine is left.
It prints the seed, the figures of the run and one line per fault, and exits non-zero on any.

Usage: bench/two_device_soak.py [--build DIR] [--seed N] [--minutes M | --steps N] [--journal FILE] [--keep]
--journal writes every operation and every pass's report, one per line, to FILE.
Talks only to its own Apache on 127.0.0.1 (tests/servers/apache-webdav).
"""

import argparse
import base64
import collections
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZONE = "/Soak"
FOLDERS = ["", "docs", "docs/notes", "photos", "projet x"]
NAMES = ["a.txt", "b.txt", "rapport.odt", "image.png", "liste.csv", "notes.md", "c.bin"]
CONFLICT = re.compile(r"^(.*) \(conflit [^()]*\)(?: \(\d+\))?(\.[^./]*)?$")
IDLE = "received=0 sent=0 renamed=0 deleted_local=0 deleted_remote=0 conflicts=0 activities=0"


def digest(data):
    return hashlib.blake2b(data, digest_size=16).hexdigest()


def own_name(name):
    """The engine's own names (its marker, its temporary files) and the server's temporaries."""
    return name.startswith(".tolvrane") or name.startswith(".davfs")


JOURNAL = []


def journal(line):
    JOURNAL.append("%.3f %s" % (time.monotonic(), line))


class Versions:
    """Every version written, by its bytes, and which of them a writer superseded."""

    def __init__(self):
        self.written = {}  # hash -> (writer, path, what, step)
        self.superseded = set()
        self.lock = threading.Lock()

    def wrote(self, data, writer, path, what, step):
        journal("  wrote %s (%d bytes) at %s" % (digest(data)[:8], len(data), path))
        with self.lock:
            self.written.setdefault(digest(data), (writer, path, what, step))

    def held(self, data):
        """The writer held these bytes and changed or removed them."""
        if data is None:
            return
        with self.lock:
            h = digest(data)
            if h in self.written:
                self.superseded.add(h)

    def live(self):
        with self.lock:
            return {h: w for h, w in self.written.items() if h not in self.superseded}


class Drive:
    """WebDAV requests of a third client, and the server's own process (restartable)."""

    def __init__(self, work, rng):
        self.work = work
        self.rng = rng
        self.served = os.path.join(work, "served")
        os.makedirs(self.served)
        self.port = None
        self.token = None
        self.user = None
        self.proc = None
        self.up = threading.Event()
        self.start()
        os.makedirs(self.served + ZONE)
        self.own(self.served + ZONE)

    def start(self):
        args = [os.path.join(ROOT, "tests/servers/apache-webdav"), "--root", self.served]
        if self.port:
            args += ["--port", str(self.port), "--token", self.token]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "apache.err"), "a"),
                                     text=True, start_new_session=True)
        for line in self.proc.stdout:
            line = line.strip()
            key, _, value = line.partition("=")
            if key == "PORT":
                self.port = int(value)
            elif key == "TOKEN":
                self.token = value
            elif key == "USER":
                self.user = value
            elif line == "READY":
                break
        else:
            raise SystemExit("the WebDAV server did not start (see %s/apache.err)" % self.work)
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.port
        self.up.set()

    def stop(self):
        self.up.clear()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)
        self.proc = None

    def own(self, path):
        if os.geteuid() == 0:
            shutil.chown(path, "www-data", "www-data")

    def request(self, method, path, body=None, headers=None):
        if not self.up.is_set():
            return None
        h = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (self.user, self.token)).encode()).decode()}
        h.update(headers or {})
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            conn.request(method, urllib.parse.quote(path), body=body, headers=h)
            status = conn.getresponse().status
            conn.close()
            return status
        except OSError:
            return None

    def local(self, rel):
        return os.path.join(self.served + ZONE, rel)

    def href(self, rel):
        return ZONE + "/" + rel if rel else ZONE


class Tree:
    """One writer's view of its tree: a local folder, or the drive's served folder (read only)."""

    def __init__(self, top):
        self.top = top

    def walk(self):
        files, dirs = [], []
        for base, ds, fs in os.walk(self.top):
            ds[:] = [d for d in ds if not own_name(d)]
            rel = os.path.relpath(base, self.top)
            rel = "" if rel == "." else rel
            for d in ds:
                dirs.append(os.path.join(rel, d))
            for f in fs:
                if not own_name(f):
                    p = os.path.join(rel, f)
                    if os.path.isfile(os.path.join(self.top, p)) and not os.path.islink(os.path.join(self.top, p)):
                        files.append(p)
        return files, dirs

    def read(self, rel):
        try:
            with open(os.path.join(self.top, rel), "rb") as f:
                return f.read()
        except OSError:
            return None


def new_bytes(rng, size=None):
    if size is None:
        size = rng.choice([0, 1, 17, 300, 4096, 20000, 65536]) if rng.random() < 0.9 else rng.randint(1, 3) << 20
    return rng.randbytes(size) if size else b""


class Writer:
    """The operations one writer makes; `kind` is "A", "B" or "drive"."""

    def __init__(self, name, rng, versions, stats, tree, drive=None):
        self.name = name
        self.rng = rng
        self.versions = versions
        self.stats = stats
        self.tree = tree
        self.drive = drive
        self.step = 0
        self.last = ""

    def pick_file(self):
        files, _ = self.tree.walk()
        self.last = self.rng.choice(sorted(files)) if files else None
        return self.last

    def pick_dir(self):
        _, dirs = self.tree.walk()
        dirs = sorted(d for d in dirs if d)
        self.last = self.rng.choice(dirs) if dirs else None
        return self.last

    def fresh_name(self):
        folder = self.rng.choice(FOLDERS)
        name = os.path.join(folder, self.rng.choice(NAMES)) if folder else self.rng.choice(NAMES)
        self.last = "%s -> %s" % (self.last, name)
        return name

    # One operation at random; returns its name when something was done.
    def act(self, step):
        self.step = step
        self.last = ""
        ops = [("create", 5), ("edit", 5), ("same_size", 3), ("append", 3), ("truncate", 2), ("rename", 3),
               ("copy_times", 2), ("file_to_folder", 1), ("folder_to_file", 1), ("delete", 2),
               ("delete_folder", 1)]
        op = self.rng.choices([o for o, _ in ops], [w for _, w in ops])[0]
        done = getattr(self, op)()
        if done:
            self.stats[(self.name, op)] += 1
            journal("step %d %s %s %s" % (step, self.name, op, self.last))
        return op if done else None

    # -- what each operation does, through the writer's own means
    def write(self, rel, data, what):
        raise NotImplementedError

    def create(self):
        rel = self.fresh_name()
        if self.tree.read(rel) is not None or os.path.isdir(os.path.join(self.tree.top, rel)):
            return False
        return self.write(rel, new_bytes(self.rng), "create")

    def edit(self, same_size=False):
        rel = self.pick_file()
        if rel is None:
            return False
        old = self.tree.read(rel)
        if old is None:
            return False
        data = new_bytes(self.rng, len(old) if same_size else None)
        if same_size and not old:
            return False
        return self.write(rel, data, "same_size" if same_size else "edit", old)

    def same_size(self):
        return self.edit(same_size=True)

    def append(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        return self.write(rel, old + new_bytes(self.rng, self.rng.randint(1, 5000)), "append", old)

    def truncate(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if not old:
            return False
        return self.write(rel, old[: self.rng.randint(0, len(old) - 1)], "truncate", old)


class LocalWriter(Writer):
    def write(self, rel, data, what, old=None):
        path = os.path.join(self.tree.top, rel)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what == "truncate" and old is not None:
                # In place, as a program that keeps its file open does.
                with open(path, "r+b") as f:
                    f.truncate(len(data))
            elif what == "append":
                with open(path, "ab") as f:
                    f.write(data[len(old):])
            elif self.rng.random() < 0.5:
                # Saved as editors do: a new file renamed over the old one.
                tmp = path + ".~soak"
                with open(tmp, "wb") as f:
                    f.write(data)
                os.replace(tmp, path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        except OSError:
            return False
        self.versions.held(old)
        self.versions.wrote(data, self.name, rel, what, self.step)
        return True

    def rename(self):
        rel = self.pick_file()
        if rel is None:
            return False
        to = self.fresh_name()
        src, dst = os.path.join(self.tree.top, rel), os.path.join(self.tree.top, to)
        if os.path.lexists(dst):
            return False
        try:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.rename(src, dst)
        except OSError:
            return False
        return True

    def copy_times(self):
        # X goes, Y arrives with X's size and time but bytes of its own (tar, cp -p, rsync -t).
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        to = self.fresh_name()
        src, dst = os.path.join(self.tree.top, rel), os.path.join(self.tree.top, to)
        if os.path.lexists(dst):
            return False
        st = os.stat(src)
        data = new_bytes(self.rng, len(old))
        try:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.unlink(src)
            with open(dst, "wb") as f:
                f.write(data)
            os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
        except OSError:
            return False
        self.versions.held(old)
        self.versions.wrote(data, self.name, to, "copy_times", self.step)
        return True

    def file_to_folder(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        path = os.path.join(self.tree.top, rel)
        data = new_bytes(self.rng, self.rng.randint(1, 3000))
        try:
            os.unlink(path)
            os.mkdir(path)
            with open(os.path.join(path, "dedans.txt"), "wb") as f:
                f.write(data)
        except OSError:
            return False
        self.versions.held(old)
        self.versions.wrote(data, self.name, rel + "/dedans.txt", "file_to_folder", self.step)
        return True

    def held_below(self, rel):
        for base, _, fs in os.walk(os.path.join(self.tree.top, rel)):
            for f in fs:
                if not own_name(f):
                    try:
                        with open(os.path.join(base, f), "rb") as h:
                            self.versions.held(h.read())
                    except OSError:
                        pass

    def folder_to_file(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        path = os.path.join(self.tree.top, rel)
        data = new_bytes(self.rng, self.rng.randint(1, 3000))
        self.held_below(rel)
        try:
            shutil.rmtree(path)
            with open(path, "wb") as f:
                f.write(data)
        except OSError:
            return False
        self.versions.wrote(data, self.name, rel, "folder_to_file", self.step)
        return True

    def delete(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        try:
            os.unlink(os.path.join(self.tree.top, rel))
        except OSError:
            return False
        self.versions.held(old)
        return True

    def delete_folder(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        self.held_below(rel)
        shutil.rmtree(os.path.join(self.tree.top, rel), ignore_errors=True)
        return True


class DriveWriter(Writer):
    """Another client of the drive: its view is the served folder, its writes go over WebDAV."""

    def mkcols(self, rel):
        parts = [p for p in os.path.dirname(rel).split("/") if p]
        for i in range(1, len(parts) + 1):
            if not os.path.isdir(self.drive.local("/".join(parts[:i]))):
                self.drive.request("MKCOL", self.drive.href("/".join(parts[:i])) + "/")

    def write(self, rel, data, what, old=None):
        self.mkcols(rel)
        status = self.drive.request("PUT", self.drive.href(rel), body=data)
        if status not in (200, 201, 204):
            return False
        self.versions.held(old)
        self.versions.wrote(data, self.name, rel, what, self.step)
        return True

    def move(self, rel, to):
        self.mkcols(to)
        dest = self.drive.url + urllib.parse.quote(self.drive.href(to))
        return self.drive.request("MOVE", self.drive.href(rel), headers={"Destination": dest, "Overwrite": "F"}) in (201, 204)

    def rename(self):
        rel = self.pick_file()
        if rel is None:
            return False
        to = self.fresh_name()
        if os.path.lexists(self.drive.local(to)):
            return False
        return self.move(rel, to)

    def copy_times(self):
        # The drive stamps its own times: the nearest is a delete and a new file of the same size.
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        to = self.fresh_name()
        if os.path.lexists(self.drive.local(to)):
            return False
        if self.drive.request("DELETE", self.drive.href(rel)) not in (200, 204):
            return False
        self.versions.held(old)
        return self.write(to, new_bytes(self.rng, len(old)), "copy_times")

    def file_to_folder(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        if self.drive.request("DELETE", self.drive.href(rel)) not in (200, 204):
            return False
        self.versions.held(old)
        if self.drive.request("MKCOL", self.drive.href(rel) + "/") != 201:
            return True
        return self.write(rel + "/dedans.txt", new_bytes(self.rng, self.rng.randint(1, 3000)), "file_to_folder") or True

    def held_below(self, rel):
        for base, _, fs in os.walk(self.drive.local(rel)):
            for f in fs:
                if not own_name(f):
                    try:
                        with open(os.path.join(base, f), "rb") as h:
                            self.versions.held(h.read())
                    except OSError:
                        pass

    def folder_to_file(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        self.held_below(rel)
        if self.drive.request("DELETE", self.drive.href(rel) + "/") not in (200, 204):
            return False
        return self.write(rel, new_bytes(self.rng, self.rng.randint(1, 3000)), "folder_to_file") or True

    def delete(self):
        rel = self.pick_file()
        old = self.tree.read(rel) if rel else None
        if old is None:
            return False
        if self.drive.request("DELETE", self.drive.href(rel)) not in (200, 204):
            return False
        self.versions.held(old)
        return True

    def delete_folder(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        self.held_below(rel)
        return self.drive.request("DELETE", self.drive.href(rel) + "/") in (200, 204)


class Device:
    def __init__(self, name, work, runner, drive):
        self.name = name
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        self.state = os.path.join(work, name + ".db")
        self.runner = runner
        self.drive = drive
        self.err = open(os.path.join(work, name + ".runner.err"), "a")

    def start_pass(self):
        env = dict(os.environ, TOLVRANE_TOKEN=self.drive.token)
        return subprocess.Popen([self.runner, "--url", self.drive.url, "--user", self.drive.user, "--root", self.root,
                                 "--zone", ZONE, "--state", self.state, "--device", "Poste " + self.name, "--passes", "1"],
                                stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)


def finish(proc, stats, device, killed=False):
    out, _ = proc.communicate()
    journal("pass %s%s: %s" % (device.name, " killed" if killed else "", out.strip().replace("\n", " | ")))
    if killed:
        stats[("passes", "killed")] += 1
        return out
    if " error " in out or proc.returncode != 0:
        stats[("passes", "failed")] += 1
    else:
        stats[("passes", "ok")] += 1
        m = re.search(r"conflicts=(\d+)", out)
        if m:
            stats[("passes", "conflict copies")] += int(m.group(1))
    return out


def snapshot(top):
    """Relative path -> "dir" or the hash of the file's bytes; the engine's own names left out."""
    seen = {}
    for base, ds, fs in os.walk(top):
        rel = os.path.relpath(base, top)
        rel = "" if rel == "." else rel
        for d in ds:
            if not own_name(d):
                seen[os.path.join(rel, d)] = "dir"
        ds[:] = [d for d in ds if not own_name(d)]
        for f in fs:
            if own_name(f):
                continue
            with open(os.path.join(base, f), "rb") as h:
                seen[os.path.join(rel, f)] = digest(h.read())
    return seen


def leftovers(top):
    found = []
    for base, ds, fs in os.walk(top):
        for f in fs + ds:
            if (f.startswith(".tolvrane") and f != ".tolvrane-dossier") or f.endswith(".tolvrane-part") or f.startswith(".davfs"):
                found.append(os.path.relpath(os.path.join(base, f), top))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--minutes", type=float, default=None)
    ap.add_argument("--steps", type=int, default=None)
    ap.add_argument("--journal", default=None, help="write every operation and pass report to this file")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    if args.minutes is None and args.steps is None:
        args.steps = 400
    runner = os.path.join(args.build, "bench", "bench_pass_runner")
    if not os.access(runner, os.X_OK):
        subprocess.run(["cmake", "--build", args.build, "--target", "bench_pass_runner", "-j", "4"], check=True,
                       stdout=subprocess.DEVNULL)
    print("seed %d, %s" % (seed, "%g minutes" % args.minutes if args.minutes else "%d steps" % args.steps), flush=True)

    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="tolvrane-soak-")
    os.chmod(work, 0o711)
    drive = Drive(work, rng)
    versions = Versions()
    stats = collections.Counter()
    devices = {n: Device(n, work, runner, drive) for n in ("A", "B")}
    writers = {n: LocalWriter(n, random.Random(rng.random()), versions, stats, Tree(devices[n].root)) for n in devices}
    writers["drive"] = DriveWriter("drive", random.Random(rng.random()), versions, stats, Tree(drive.local("")), drive)
    start = time.monotonic()

    def progress():
        if args.minutes:
            return (time.monotonic() - start) / (args.minutes * 60)
        return step / args.steps

    restarts_due = [1 / 3, 2 / 3]
    step = 0
    try:
        while progress() < 1:
            step += 1
            if restarts_due and progress() >= restarts_due[0]:
                restarts_due.pop(0)
                dev = devices[rng.choice("AB")]
                proc = dev.start_pass()
                time.sleep(rng.uniform(0, 0.3))
                drive.stop()
                finish(proc, stats, dev)
                drive.start()
                stats[("server", "restarts")] += 1
                journal("server restarted")
                continue
            r = rng.random()
            name = rng.choice("AB")
            dev = devices[name]
            if r < 0.30:
                for _ in range(rng.randint(1, 4)):
                    writers[name].act(step)
            elif r < 0.45:
                for _ in range(rng.randint(1, 3)):
                    writers["drive"].act(step)
            elif r < 0.63:
                finish(dev.start_pass(), stats, dev)
            elif r < 0.72:
                a, b = devices["A"].start_pass(), devices["B"].start_pass()
                finish(a, stats, devices["A"])
                finish(b, stats, devices["B"])
            elif r < 0.84:
                proc = dev.start_pass()
                time.sleep(rng.uniform(0, 0.6))
                killed = proc.poll() is None
                if killed:
                    proc.kill()
                finish(proc, stats, dev, killed)
            elif r < 0.95:
                proc = dev.start_pass()
                for _ in range(rng.randint(1, 3)):
                    writers["drive"].act(step)
                finish(proc, stats, dev)
            else:
                # The device itself writes while its pass runs (a program saving during a sync).
                proc = dev.start_pass()
                time.sleep(rng.uniform(0, 0.2))
                writers[name].act(step)
                finish(proc, stats, dev)
        # Quiet: sync both until neither has anything left to do.
        rounds = 0
        for rounds in range(1, 11):
            outs = [finish(devices[n].start_pass(), stats, devices[n]) for n in ("A", "B", "A")]
            if all(IDLE in o for o in outs[1:]):
                break
        else:
            rounds = None
        faults = []
        if rounds is None:
            faults.append("the devices did not settle in 10 rounds of passes: " + " | ".join(o.strip() for o in outs))
        trees = {n: snapshot(devices[n].root) for n in devices}
        trees["drive"] = snapshot(drive.local(""))
        for n in ("B", "drive"):
            if trees[n] != trees["A"]:
                only = sorted(set(trees["A"].items()) ^ set(trees[n].items()))[:8]
                faults.append("tree %s differs from A: %s" % (n, only))
        present = set(trees["A"].values()) | set(trees["B"].values()) | set(trees["drive"].values())
        live = versions.live()
        missing = {h: w for h, w in live.items() if h not in present}
        for h, (who, path, what, at) in sorted(missing.items(), key=lambda i: i[1][3]):
            faults.append("lost: the version %s of %s wrote to %s at step %d (%s)" % (h[:8], who, path, at, what))
        identical = 0
        for tree_name, tree in trees.items():
            for path, h in tree.items():
                m = CONFLICT.match(os.path.basename(path))
                if not m or h == "dir":
                    continue
                original = os.path.join(os.path.dirname(path), m.group(1) + (m.group(2) or ""))
                if tree.get(original) == h:
                    identical += 1
                    faults.append("%s: the conflict copy %s holds the same bytes as %s" % (tree_name, path, original))
        temps = []
        for n in devices:
            temps += [n + ":" + p for p in leftovers(devices[n].root)]
        temps += ["drive:" + p for p in leftovers(drive.local(""))]
        if temps:
            faults.append("temporary files left: %s" % temps[:8])
        copies = sum(1 for p in trees["A"] if CONFLICT.match(os.path.basename(p)))

        print("\n%-10s %-16s %s" % ("writer", "operation", "count"))
        for (who, op), count in sorted(stats.items()):
            if who not in ("passes", "server"):
                print("%-10s %-16s %d" % (who, op, count))
        print("\n%-34s %s" % ("outcome", "value"))
        rows = [
            ("seed", seed),
            ("steps", step),
            ("minutes", "%.1f" % ((time.monotonic() - start) / 60)),
            ("passes finished", stats[("passes", "ok")]),
            ("passes failed (server away, ...)", stats[("passes", "failed")]),
            ("passes killed", stats[("passes", "killed")]),
            ("server restarts", stats[("server", "restarts")]),
            ("conflict copies reported", stats[("passes", "conflict copies")]),
            ("conflict copies in the end", copies),
            ("rounds to settle", rounds if rounds else "did not settle"),
            ("versions written", len(versions.written)),
            ("versions superseded by a writer", len(versions.superseded)),
            ("versions that must survive", len(live)),
            ("versions lost", len(missing)),
            ("files in each tree", sum(1 for v in trees["A"].values() if v != "dir")),
            ("trees equal", "yes" if trees["A"] == trees["B"] == trees["drive"] else "no"),
            ("copies equal to their original", identical),
            ("temporary files left", len(temps)),
        ]
        for k, v in rows:
            print("%-34s %s" % (k, v))
        if faults:
            print("\nfaults:")
            for f in faults:
                print("  " + f)
        print("\n%s (seed %d)" % ("FAILED" if faults else "passed", seed))
        return 1 if faults else 0
    finally:
        drive.stop()
        if args.journal:
            with open(args.journal, "w") as f:
                f.write("\n".join(JOURNAL) + "\n")
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
