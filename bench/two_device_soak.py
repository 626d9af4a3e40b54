#!/usr/bin/python3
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
deletes a file (or replaces it by a folder) supersedes the version it found in place at that very
moment, read through the same lock, descriptor or exchange as its write; every other version must
survive. At the end both devices are synced until neither has anything left to
do, and the soak checks that:
  - the three trees (A, B, the drive's zone) are equal, byte for byte;
  - every version that no writer superseded is in them (as the current file or a conflict copy);
  - no conflict copy is byte-identical to the file it was set aside from;
  - no temporary file of the engine is left.
It prints the seed, the figures of the run and one line per fault, and exits non-zero on any.

Usage: bench/two_device_soak.py [--build DIR] [--seed N] [--minutes M | --steps N] [--journal FILE] [--keep]
--journal writes to FILE, one line each and in the order of their times (seconds since 1970): every
operation of a writer, with the bytes it read before writing and those it left (digest, size,
inode, nanoseconds of the time), every pass's report, and every record of the engine during each
pass (its HTTP exchanges, its warnings, its activities), so that one path can be followed.
Talks only to its own Apache on 127.0.0.1 (tests/servers/apache-webdav).
"""

import argparse
import base64
import collections
import ctypes
import fcntl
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
JOURNAL_LOCK = threading.Lock()


def journal(line, at=None):
    with JOURNAL_LOCK:
        JOURNAL.append((time.time() if at is None else at, line))


def seen(data):
    """How a version reads in the journal."""
    return "-" if data is None else "%s(%d)" % (digest(data)[:8], len(data))


def on_disk(path):
    """What a local path holds now, for the journal: digest, size, inode and the time's nanoseconds."""
    try:
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            data = f.read()
    except OSError:
        return "-"
    return "%s ino=%d ns=%d" % (seen(data), st.st_ino, st.st_mtime_ns % 1000000000)


class Versions:
    """Every version written, by its bytes, and which of them a writer superseded."""

    def __init__(self):
        self.written = {}  # hash -> (writer, path, what, step)
        self.superseded = set()
        self.lock = threading.Lock()

    def wrote(self, data, writer, path, what, step):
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

    def request(self, method, path, body=None, headers=None, answer=False):
        """The status of the answer (with its headers when `answer`), None when there was none."""
        if not self.up.is_set():
            return None
        h = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (self.user, self.token)).encode()).decode()}
        h.update(headers or {})
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            conn.request(method, urllib.parse.quote(path), body=body, headers=h)
            response = conn.getresponse()
            response.read()
            conn.close()
            return (response.status, response.headers) if answer else response.status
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
    """The operations one writer makes; `kind` is "A", "B" or "drive".

    What a writer supersedes is what it really replaced or removed, read at that moment (not what
    it read a while before): a pass may put another version in place between the two, and a writer
    that then goes over it has replaced that version itself."""

    def __init__(self, name, rng, versions, stats, tree, drive=None):
        self.name = name
        self.rng = rng
        self.versions = versions
        self.stats = stats
        self.tree = tree
        self.drive = drive
        self.step = 0
        self.last = ""

    def read(self, rel):
        data = self.tree.read(rel)
        journal("  %s read %s %s" % (self.name, rel, seen(data)))
        return data

    def left(self, rel):
        """What the path holds just after this writer's write, for the journal."""
        return on_disk(os.path.join(self.tree.top, rel))

    def replaced(self, rel, old):
        """`old` was at `rel` when this writer changed or removed it."""
        journal("  %s replaced %s %s" % (self.name, rel, seen(old)))
        self.versions.held(old)

    def noted(self, what, rel, data):
        journal("  %s wrote %s %s %s, left %s" % (self.name, what, rel, seen(data), self.left(rel)))
        self.versions.wrote(data, self.name, rel, what, self.step)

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
        journal("step %d %s %s" % (step, self.name, op))
        done = getattr(self, op)()
        if done:
            self.stats[(self.name, op)] += 1
        journal("  %s %s %s: %s" % (self.name, op, "done" if done else "not done", self.last))
        return op if done else None

    # -- what each operation does, through the writer's own means. `change` makes the new bytes
    # from those the writer finds in place when it writes.
    def change(self, rel, change, what):
        raise NotImplementedError

    def create(self):
        rel = self.fresh_name()
        if self.tree.read(rel) is not None or os.path.isdir(os.path.join(self.tree.top, rel)):
            return False
        return self.make(rel, new_bytes(self.rng), "create")

    def edit(self, same_size=False):
        rel = self.pick_file()
        if rel is None:
            return False
        old = self.read(rel)
        if old is None or (same_size and not old):
            return False
        data = new_bytes(self.rng, len(old) if same_size else None)
        # Bytes of the size found in place, for a same-size edit: new bytes all the same.
        return self.change(rel, (lambda cur: data[:len(cur)] + new_bytes(self.rng, max(0, len(cur) - len(data))))
                           if same_size else (lambda cur: data), "same_size" if same_size else "edit")

    def same_size(self):
        return self.edit(same_size=True)

    def append(self):
        rel = self.pick_file()
        old = self.read(rel) if rel else None
        if old is None:
            return False
        tail = new_bytes(self.rng, self.rng.randint(1, 5000))
        return self.change(rel, lambda cur: cur + tail, "append")

    def truncate(self):
        rel = self.pick_file()
        old = self.read(rel) if rel else None
        if not old:
            return False
        keep = self.rng.randint(0, len(old) - 1)
        return self.change(rel, lambda cur: cur[: min(keep, max(0, len(cur) - 1))], "truncate")


libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2


def renameat2(src, dst, flags):
    if libc.renameat2(AT_FDCWD, os.fsencode(src), AT_FDCWD, os.fsencode(dst), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), dst)


class LocalWriter(Writer):
    """A device's user and programs. In-place writers hold the file locked while they have it
    open (as programs that keep a file open do), editors save a new file and rename it over the
    old one, and a file or folder removed is first taken out of the tree whole, so that what it
    held is read exactly."""

    def __init__(self, *args, trash=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.trash = trash
        self.taken = 0

    def path(self, rel):
        return os.path.join(self.tree.top, rel)

    def take_out(self, rel):
        """Moves a file or folder out of the tree in one step; gives where it now is."""
        self.taken += 1
        out = os.path.join(self.trash, "%s-%06d" % (self.name, self.taken))
        os.rename(self.path(rel), out)
        return out

    def taken_files(self, out):
        """What a folder taken out held, each file superseded by its removal."""
        for base, _, fs in os.walk(out):
            for f in fs:
                if own_name(f):
                    continue
                rel = os.path.relpath(os.path.join(base, f), out)
                try:
                    with open(os.path.join(base, f), "rb") as h:
                        self.replaced(rel, h.read())
                except OSError:
                    pass

    def replaced_while_open(self, fd, rel):
        """Whether the file written through `fd` is no longer the one at `rel` (a download put in
        its place while it was open): what it was written is then in no tree."""
        try:
            return os.fstat(fd).st_ino != os.lstat(self.path(rel)).st_ino
        except OSError:
            return True

    def in_place(self, rel, change, what):
        """Through one descriptor, the file locked: what it held, then what it holds."""
        try:
            fd = os.open(self.path(rel), os.O_RDWR | os.O_NOFOLLOW)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            cur = b""
            while True:
                piece = os.read(fd, 1 << 20)
                if not piece:
                    break
                cur += piece
            data = change(cur)
            if what == "truncate":
                os.ftruncate(fd, len(data))
            elif what == "append":
                os.pwrite(fd, data[len(cur):], len(cur))
            else:
                os.ftruncate(fd, 0)
                os.pwrite(fd, data, 0)
            lost = self.replaced_while_open(fd, rel)
        except OSError:
            os.close(fd)
            return False
        self.replaced(rel, cur)
        if lost:
            # Written to a file no longer in the tree: its bytes are in none, this writer's version
            # never existed there. Counted apart, with the journal's line to trace it.
            self.stats[("writes", "to a file replaced while open")] += 1
            journal("  %s wrote %s %s %s to a file replaced while it was open" % (self.name, what, rel, seen(data)))
            os.close(fd)
            return True
        os.close(fd)
        self.noted(what, rel, data)
        return True

    def saved(self, rel, change, what):
        """Saved as editors do: a new file renamed over the old one. The two are exchanged in one
        step, so the old one is read exactly as it was replaced."""
        path = self.path(rel)
        tmp = path + ".~soak"
        data = change(self.tree.read(rel) or b"")
        try:
            with open(tmp, "wb") as f:
                f.write(data)
            renameat2(tmp, path, RENAME_EXCHANGE)
        except OSError:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            return False
        try:
            with open(tmp, "rb") as f:
                old = f.read()
            os.unlink(tmp)
        except OSError:
            old = None
        self.replaced(rel, old)
        self.noted(what, rel, data)
        return True

    def change(self, rel, change, what):
        if what in ("truncate", "append") or self.rng.random() >= 0.5:
            return self.in_place(rel, change, what)
        return self.saved(rel, change, what)

    def make(self, rel, data, what):
        """A new file, never over one that appeared meanwhile."""
        path = self.path(rel)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if self.rng.random() < 0.5:
                tmp = path + ".~soak"
                with open(tmp, "wb") as f:
                    f.write(data)
                try:
                    renameat2(tmp, path, RENAME_NOREPLACE)
                except OSError:
                    os.unlink(tmp)
                    raise
            else:
                with open(path, "xb") as f:
                    f.write(data)
        except OSError:
            return False
        self.noted(what, rel, data)
        return True

    def rename(self):
        rel = self.pick_file()
        if rel is None:
            return False
        to = self.fresh_name()
        dst = self.path(to)
        if os.path.lexists(dst):
            return False
        try:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            renameat2(self.path(rel), dst, RENAME_NOREPLACE)
        except OSError:
            return False
        journal("  %s renamed %s -> %s, left %s" % (self.name, rel, to, self.left(to)))
        return True

    def remove_file(self, rel):
        """Takes the file out and reads it: what it held is what was removed. Its times, or None."""
        try:
            out = self.take_out(rel)
        except OSError:
            return None
        try:
            st = os.lstat(out)
            with open(out, "rb") as f:
                self.replaced(rel, f.read())
        except OSError:
            return None
        return st

    def copy_times(self):
        # X goes, Y arrives with X's size and time but bytes of its own (tar, cp -p, rsync -t).
        rel = self.pick_file()
        old = self.read(rel) if rel else None
        if old is None:
            return False
        to = self.fresh_name()
        dst = self.path(to)
        if os.path.lexists(dst):
            return False
        st = self.remove_file(rel)
        if st is None:
            return False
        data = new_bytes(self.rng, st.st_size)
        try:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "xb") as f:
                f.write(data)
            os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
        except OSError:
            return True  # X is gone all the same
        self.noted("copy_times", to, data)
        return True

    def file_to_folder(self):
        rel = self.pick_file()
        old = self.read(rel) if rel else None
        if old is None:
            return False
        if self.remove_file(rel) is None:
            return False
        path = self.path(rel)
        data = new_bytes(self.rng, self.rng.randint(1, 3000))
        try:
            os.mkdir(path)
            with open(os.path.join(path, "dedans.txt"), "xb") as f:
                f.write(data)
        except OSError:
            return True  # the file is gone all the same
        self.noted("file_to_folder", rel + "/dedans.txt", data)
        return True

    def remove_folder(self, rel):
        try:
            out = self.take_out(rel)
        except OSError:
            return False
        self.taken_files(out)
        return True

    def folder_to_file(self):
        rel = self.pick_dir()
        if rel is None or not self.remove_folder(rel):
            return False
        data = new_bytes(self.rng, self.rng.randint(1, 3000))
        try:
            with open(self.path(rel), "xb") as f:
                f.write(data)
        except OSError:
            return True
        self.noted("folder_to_file", rel, data)
        return True

    def delete(self):
        rel = self.pick_file()
        old = self.read(rel) if rel else None
        if old is None:
            return False
        return self.remove_file(rel) is not None

    def delete_folder(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        return self.remove_folder(rel)


LOCKINFO = ('<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            '</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>soak</D:owner></D:lockinfo>')


class DriveWriter(Writer):
    """Another client of the drive: its view is the served folder, its writes go over WebDAV. It
    edits or removes an item under an exclusive WebDAV lock, as editing clients do, so that what it
    reads there is exactly what it replaces; a new name is written only while it is free."""

    def mkcols(self, rel):
        parts = [p for p in os.path.dirname(rel).split("/") if p]
        for i in range(1, len(parts) + 1):
            if not os.path.isdir(self.drive.local("/".join(parts[:i]))):
                self.drive.request("MKCOL", self.drive.href("/".join(parts[:i])) + "/")

    def lock(self, rel, folder=False):
        """An exclusive write lock of an existing item; its token, or None."""
        href = self.drive.href(rel) + ("/" if folder else "")
        got = self.drive.request("LOCK", href, body=LOCKINFO,
                                 headers={"Content-Type": "application/xml", "Timeout": "Second-120",
                                          "Depth": "infinity" if folder else "0"}, answer=True)
        if got is None:
            return None
        status, headers = got
        token = headers.get("Lock-Token")
        if status == 201 and token:
            # Nothing was there: the lock made an empty file, which goes again.
            self.drive.request("DELETE", href, headers=self.holding(rel, token, folder))
            return None
        return token if status == 200 and token else None

    def holding(self, rel, token, folder=False):
        """The If header of a request made under the lock `token` (tagged: a folder's members too)."""
        href = self.drive.href(rel) + ("/" if folder else "")
        return {"If": "<%s%s> (%s)" % (self.drive.url, urllib.parse.quote(href), token)}

    def unlock(self, rel, token, folder=False):
        self.drive.request("UNLOCK", self.drive.href(rel) + ("/" if folder else ""), headers={"Lock-Token": token})

    def change(self, rel, change, what):
        token = self.lock(rel)
        if token is None:
            return False
        try:
            cur = self.tree.read(rel)
            if cur is None:
                return False
            data = change(cur)
            status = self.drive.request("PUT", self.drive.href(rel), body=data, headers=self.holding(rel, token))
            if status not in (200, 201, 204):
                return False
        finally:
            self.unlock(rel, token)
        self.replaced(rel, cur)
        self.noted(what, rel, data)
        return True

    def make(self, rel, data, what):
        self.mkcols(rel)
        status = self.drive.request("PUT", self.drive.href(rel), body=data, headers={"If-None-Match": "*"})
        if status not in (200, 201, 204):
            return False
        self.noted(what, rel, data)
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
        if not self.move(rel, to):
            return False
        journal("  %s renamed %s -> %s, left %s" % (self.name, rel, to, self.left(to)))
        return True

    def remove_file(self, rel):
        """Deletes the file under its lock; its bytes as deleted, or None."""
        token = self.lock(rel)
        if token is None:
            return None
        cur = self.tree.read(rel)
        if cur is None or self.drive.request("DELETE", self.drive.href(rel), headers=self.holding(rel, token)) not in (200, 204):
            self.unlock(rel, token)
            return None
        self.replaced(rel, cur)
        return cur

    def copy_times(self):
        # The drive stamps its own times: the nearest is a delete and a new file of the same size.
        rel = self.pick_file()
        if rel is None:
            return False
        to = self.fresh_name()
        if os.path.lexists(self.drive.local(to)):
            return False
        old = self.remove_file(rel)
        if old is None:
            return False
        return self.make(to, new_bytes(self.rng, len(old)), "copy_times") or True

    def file_to_folder(self):
        rel = self.pick_file()
        if rel is None or self.remove_file(rel) is None:
            return False
        if self.drive.request("MKCOL", self.drive.href(rel) + "/") != 201:
            return True
        return self.make(rel + "/dedans.txt", new_bytes(self.rng, self.rng.randint(1, 3000)), "file_to_folder") or True

    def held_below(self, rel):
        for base, _, fs in os.walk(self.drive.local(rel)):
            for f in fs:
                if not own_name(f):
                    p = os.path.join(base, f)
                    try:
                        with open(p, "rb") as h:
                            self.replaced(os.path.relpath(p, self.drive.local("")), h.read())
                    except OSError:
                        pass

    def remove_folder(self, rel):
        """Deletes the folder under a lock of all it holds, once what it holds is read."""
        token = self.lock(rel, folder=True)
        if token is None:
            return False
        self.held_below(rel)
        if self.drive.request("DELETE", self.drive.href(rel) + "/", headers=self.holding(rel, token, True)) not in (200, 204):
            self.unlock(rel, token, folder=True)
            return False
        return True

    def folder_to_file(self):
        rel = self.pick_dir()
        if rel is None or not self.remove_folder(rel):
            return False
        return self.make(rel, new_bytes(self.rng, self.rng.randint(1, 3000)), "folder_to_file") or True

    def delete(self):
        rel = self.pick_file()
        if rel is None:
            return False
        return self.remove_file(rel) is not None

    def delete_folder(self):
        rel = self.pick_dir()
        if rel is None:
            return False
        return self.remove_folder(rel)


class Device:
    def __init__(self, name, work, runner, drive, logs=None):
        self.name = name
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        self.state = os.path.join(work, name + ".db")
        self.runner = runner
        self.drive = drive
        self.err = open(os.path.join(work, name + ".runner.err"), "a")
        self.logs = logs  # a folder for the engine's records of each pass, when journaling
        self.passes = 0

    def start_pass(self):
        env = dict(os.environ, TOLVRANE_TOKEN=self.drive.token)
        args = [self.runner, "--url", self.drive.url, "--user", self.drive.user, "--root", self.root,
                "--zone", ZONE, "--state", self.state, "--device", "Poste " + self.name, "--passes", "1"]
        self.passes += 1
        log = None
        if self.logs:
            log = os.path.join(self.logs, "%s-%06d.log" % (self.name, self.passes))
            args += ["--log", log]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)
        proc.log = log
        journal("pass %s %d starts (pid %d)" % (self.name, self.passes, proc.pid))
        return proc


def engine_records(proc, device):
    """The engine's records of one pass, into the journal at their own times."""
    if not getattr(proc, "log", None):
        return
    try:
        with open(proc.log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        os.unlink(proc.log)
    except OSError:
        return
    for line in lines:
        at, _, rest = line.partition(" ")
        try:
            when = float(at)
        except ValueError:
            continue
        journal("    %s| %s" % (device.name, rest), when)


def finish(proc, stats, device, killed=False):
    out, _ = proc.communicate()
    engine_records(proc, device)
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
    logs = None
    if args.journal:
        logs = os.path.join(work, "logs")
        os.makedirs(logs)
    devices = {n: Device(n, work, runner, drive, logs) for n in ("A", "B")}
    # What the devices' writers remove is moved here first, out of both trees, and read there.
    trash = os.path.join(work, "removed")
    os.makedirs(trash)
    writers = {n: LocalWriter(n, random.Random(rng.random()), versions, stats, Tree(devices[n].root), trash=trash)
               for n in devices}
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
                journal("server stops")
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
        # A pass may still have written into a folder after a writer took it out of the tree (through
        # the folder it had open): such files are in no tree. Named in the journal, never excused.
        for h, where in sorted((h, p) for p, h in snapshot(trash).items() if h in live and h not in present):
            journal("version %s is only in %s, taken out of a tree" % (h[:8], where))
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
            if who not in ("passes", "server", "writes"):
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
        if stats[("writes", "to a file replaced while open")]:
            rows.append(("writes to a file replaced while open", stats[("writes", "to a file replaced while open")]))
        for k, v in rows:
            print("%-34s %s" % (k, v))
        if faults:
            print("\nfaults:")
            for f in faults:
                print("  " + f)
                journal("fault: " + f)
        print("\n%s (seed %d)" % ("FAILED" if faults else "passed", seed))
        return 1 if faults else 0
    finally:
        drive.stop()
        if args.journal:
            with open(args.journal, "w") as f:
                for at, line in sorted(JOURNAL, key=lambda e: e[0]):
                    f.write("%.6f %s\n" % (at, line))
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
