#!/usr/bin/env python3
"""Benchmarks of the installer; prints one table of figures, goals and results.

    run.py [--smoke] [--only GROUP,...]

Run under an X server (the Makefile wraps it in xvfb-run). Every figure is a
ratio or size measured side by side in this one run, on the real installer
exe under wine64 (x86_64 build; sizes use the i686 release build). Every
installer is made as authors make one: `vpack build` (the native vpack) on
the stub of build/<arch>, whose target alone is brought up to date here.
--smoke runs each benchmark once at a tiny size: it proves the benchmarks
still work and judges no goal. --only runs some groups of figures: micro,
vpack, stub, download, startup, apply.

Needs `make native` (for vpack). Builds what else it needs under build/bench/.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
BENCH = os.path.join(BUILD, "bench")
PREFIX = os.path.join(BENCH, "wineprefix")
WINE_RUN = os.path.join(ROOT, "tools", "wine-run")
VPACK = os.path.join(BUILD, "native", "tools", "vpack", "vpack")
GEN = os.path.join(ROOT, "bench", "gen_package.py")
MIB = 1 << 20
GROUPS = ("micro", "vpack", "stub", "download", "startup", "apply")
SUCCESS = "修正処理が正常に終了しました"
# Where the benchmark packages' shortcut leads (see gen_package.py).
LINK = "VpBench\\BenchGame\\BenchGame.lnk"
GAME_DIR = os.path.join(PREFIX, "drive_c", "VpBench", "Game")
GAME_EXE_WIN = "C:\\VpBench\\Game\\game.exe"


class NotAvailable(Exception):
    """A figure that cannot be measured in this tree yet (not a failure)."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, text=True, **kw)


def quiet(cmd, what):
    """Runs a build step; on failure shows the end of its output."""
    p = subprocess.run(cmd, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        tail = "\n".join(p.stdout.splitlines()[-25:])
        raise RuntimeError("%s failed:\n%s" % (what, tail))
    return p.stdout


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- building

def build_tools():
    quiet(["cmake", "-S", os.path.join(ROOT, "bench"), "-B", os.path.join(BENCH, "native"), "-G", "Ninja"],
          "configure bench (native)")
    quiet(["cmake", "--build", os.path.join(BENCH, "native"), "-j", "2"], "build bench (native)")
    for arch in ("x86_64", "i686"):
        d = os.path.join(BENCH, arch)
        quiet(["cmake", "-S", os.path.join(ROOT, "bench"), "-B", d, "-G", "Ninja",
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-%s.cmake" % arch)],
              "configure bench (%s)" % arch)
        quiet(["cmake", "--build", d, "-j", "2"], "build bench (%s)" % arch)


def make_package(name, payloads, payload_bytes, background, content="random"):
    """content: gen_package.py's --content (random, text, mixed, or a list in turn)."""
    d = os.path.join(BENCH, "packages", name)
    run([sys.executable, GEN, d, "--payloads", str(payloads), "--payload-bytes", str(payload_bytes),
         "--background", background, "--content", content])
    return d


def payload_files(package):
    files = os.path.join(package, "files")
    return [os.path.join(files, n) for n in sorted(os.listdir(files))]


STUBS_READY = set()


def stub_of(arch):
    """build/<arch>'s installer stub (x86_64 for Wine, i686 the release),
    configured with the project's preset if need be; only the stub's target
    is built, once a run."""
    d = os.path.join(BUILD, arch)
    stub = os.path.join(d, "bin", "vantroPatch.stub")
    if arch not in STUBS_READY:
        if not os.path.exists(os.path.join(d, "build.ninja")):
            quiet(["cmake", "-S", ROOT, "--preset", arch], "configure build/%s" % arch)
        quiet(["cmake", "--build", d, "-j", "2", "--target", "vantroPatchStub"], "build the %s stub" % arch)
        STUBS_READY.add(arch)
    return stub


def build_installer(arch, package, name, *options, stub=None):
    """The installer exe for a package, as authors make one: `vpack build`
    on the architecture's stub (or the one given); options such as --store
    or --best."""
    if not os.path.exists(VPACK):
        raise NotAvailable("no vpack: run `make native` first")
    out = os.path.join(BENCH, "exe", "vpb_%s.exe" % name)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    quiet([VPACK, "build", package, "-o", out, "--stub", stub or stub_of(arch), *options],
          "vpack build (%s)" % name)
    return out


# ---------------------------------------------------------------- Wine

def driver(*args, on_value=None):
    """Runs vpbench in the prefix; returns its name=value lines as a dict,
    handing each to on_value as it comes (to act while the driver waits)."""
    exe = os.path.join(BENCH, "x86_64", "bin", "vpbench.exe")
    values = {}
    with tempfile.TemporaryFile(mode="w+") as err:
        p = subprocess.Popen([WINE_RUN, "--prefix", PREFIX, exe, *args], text=True, stdout=subprocess.PIPE,
                             stderr=err)
        for line in p.stdout:
            if "=" in line:
                name, value = line.rstrip("\n").split("=", 1)
                values[name] = value
                if on_value:
                    on_value(name, value)
        p.wait()
        err.seek(0)
        problem = err.read().strip()
    if p.returncode != 0:
        raise RuntimeError("vpbench %s: exit code %d: %s" % (args[0], p.returncode, (problem or repr(values))[-400:]))
    return values


def driver_started(*args, on_value=None, before=None):
    """driver() for a command that starts a program and waits for its window
    (`before` called ahead of each try): once more where the program ended
    before showing one. Wine loses a process start about once in sixty under
    load; unretried, one lost start took every apply figure of a run with it."""
    for attempt in range(2):
        if before:
            before()
        try:
            return driver(*args, on_value=on_value)
        except RuntimeError as e:
            if attempt or "while waiting for the main window" not in str(e):
                raise
            log("bench: %s: %s; once more" % (args[0], str(e).splitlines()[0][-120:]))


def prepare_prefix():
    run([WINE_RUN, "--prefix", PREFIX, "--setup"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A fresh target: only the check-target file, nothing left from an earlier run.
    shutil.rmtree(GAME_DIR, ignore_errors=True)
    os.makedirs(GAME_DIR)
    with open(os.path.join(GAME_DIR, "game.exe"), "wb") as f:
        f.write(b"MZ")
    driver("mklink", LINK, GAME_EXE_WIN)


def stop_prefix():
    subprocess.run([WINE_RUN, "--prefix", PREFIX, "--stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A server still going down would meet the next run's new one.
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=dict(os.environ, WINEPREFIX=PREFIX),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class RssSampler(threading.Thread):
    """Peak RssAnon (/proc/<pid>/status) of the Unix process whose argv[0]
    ends in the given exe name, sampled every 20 ms while it lives."""

    # Sampling every 2 ms took about 40 ms from a 256 MiB run on two
    # processors, which the copy it is measured against never pays; the
    # run's buffers live for the whole write, so 20 ms still sees its peak.
    PERIOD_S = 0.02

    def __init__(self, exe_name):
        super().__init__(daemon=True)
        self.exe_name = exe_name.lower()
        self.peak_kib = None
        self.last_kib = None
        self.mark_kib = None  # at the mark, and the peak after it
        self.peak_after_mark_kib = None
        self.samples = 0
        self.done = threading.Event()

    def mark(self):
        self.mark_kib = self.peak_after_mark_kib = self.last_kib

    def find(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0", 1)[0].decode("utf-8", "replace").lower()
            except OSError:
                continue
            if re.split(r"[\\/]", argv0)[-1] == self.exe_name:
                return pid
        return None

    def run(self):
        pid = None
        while pid is None and not self.done.is_set():
            pid = self.find()
            time.sleep(0.002)
        while pid is not None:
            try:
                with open("/proc/%s/status" % pid) as f:
                    m = re.search(r"^RssAnon:\s+(\d+) kB", f.read(), re.M)
            except OSError:
                break
            if m:
                kib = self.last_kib = int(m.group(1))
                self.peak_kib = kib if self.peak_kib is None else max(self.peak_kib, kib)
                if self.peak_after_mark_kib is not None:
                    self.peak_after_mark_kib = max(self.peak_after_mark_kib, kib)
                self.samples += 1
            time.sleep(self.PERIOD_S)

    def stop(self):
        self.done.set()
        self.join(timeout=10)


# ---------------------------------------------------------------- figures

def figure_stub_size(smoke):
    """The i686 release stub, and the exe vpack makes of it for an empty package."""
    package = make_package("empty", 0, 0, "1x1")
    exe = build_installer("i686", package, "stub_i686")
    size = os.path.getsize(stub_of("i686"))
    built = os.path.getsize(exe)
    bare = os.path.getsize(os.path.join(BENCH, "i686", "bin", "bare.exe"))
    return {"measured": "%s B (with an empty package: %s B; bare window program: %s B)"
                        % (format(size, ","), format(built, ","), format(bare, ",")),
            "value": size, "goal": "<= 163,840 B", "pass": size <= 160 * 1024}


def gzip9_bytes(path):
    with open(path, "rb") as f:
        p = subprocess.run(["gzip", "-9", "-c"], stdin=f, stdout=subprocess.PIPE, check=True)
    return len(p.stdout)


# The compressible package set: text-like and mixed payloads in turn.
DOWNLOAD_CONTENT = "text,mixed"
DOWNLOAD_FIGURES = ["download size", "download size, --best"]


def figure_download(smoke):
    """The release exe of the compressible package set against what gzip -9
    makes of each payload, plus the exe of the same package with empty
    payloads built with --store (stub, script, picture, layout)."""
    each = 256 * 1024 if smoke else 16 * MIB
    package = make_package("download-%d" % each, 4, each, "600x300", DOWNLOAD_CONTENT)
    empty = make_package("download-empty", 4, 0, "600x300")
    exe = os.path.getsize(build_installer("i686", package, "download"))
    best = os.path.getsize(build_installer("i686", package, "download_best", "--best"))
    stored = os.path.getsize(build_installer("i686", package, "download_store", "--store"))
    overhead = os.path.getsize(build_installer("i686", empty, "download_empty", "--store"))
    gz = sum(gzip9_bytes(f) for f in payload_files(package))
    limit = gz * 1.01 + overhead
    kinds = DOWNLOAD_CONTENT.split(",")
    held = ", ".join(kinds[i % len(kinds)] for i in range(4))
    against = "gzip -9 %s B + 1 %% + empty-payload exe %s B = %s B" % (
        format(gz, ","), format(overhead, ","), format(int(limit), ","))
    goal = "<= gzip -9 + 1 % + empty exe"
    return [{"figure": "download size",
             "measured": "4 x %s KiB (%s): %s B (--store %s B) against %s (%.3fx)"
                         % (format(each // 1024, ","), held, format(exe, ","), format(stored, ","), against,
                            exe / limit),
             "value": exe / limit, "goal": goal, "pass": exe <= limit},
            {"figure": "download size, --best",
             "measured": "the same with --best: %s B (%.3fx)" % (format(best, ","), best / limit),
             "value": best / limit, "goal": goal, "pass": best <= limit}]


def build_vpack_release():
    """vpack as an author runs it: optimised, without the sanitizers of build/native."""
    d = os.path.join(BENCH, "vpack")
    quiet(["cmake", "-S", ROOT, "-B", d, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVP_BUILD_TESTS=OFF"],
          "configure vpack (optimised)")
    quiet(["cmake", "--build", d, "-j", "2", "--target", "vpack"], "build vpack (optimised)")
    return os.path.join(d, "tools", "vpack", "vpack")


def median_seconds(cmd, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        p = subprocess.run(cmd, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if p.returncode != 0:
            raise RuntimeError("%s: exit code %d: %s" % (os.path.basename(cmd[0]), p.returncode, p.stderr[-400:]))
    return statistics.median(times)


VPACK_FIGURES = ["vpack build", "vpack build --store", "vpack build, compressible", "vpack build, sample"]


def figures_vpack_build(smoke):
    """`vpack build` of 4 x 64 MiB packages against `cp --reflink=never` of
    their files on the same disk (median of 3): incompressible payloads at the
    default (each sampled, then stored) and with --store; compressible ones
    (text-like and mixed) at the default, --best and --store. And of the
    sample against the per-package build `make package` runs (once, from a
    fresh build folder)."""
    stub = stub_of("i686")
    vpack = build_vpack_release()
    each = 256 * 1024 if smoke else 64 * MIB
    runs = 1 if smoke else 3
    out_dir = os.path.join(BENCH, "vpack-out")
    os.makedirs(out_dir, exist_ok=True)
    exe = os.path.join(out_dir, "built.exe")
    copies = os.path.join(out_dir, "copies")

    def fresh_copies():
        shutil.rmtree(copies, ignore_errors=True)
        os.makedirs(copies)

    def no_exe():
        # A new file, as cp's copies are: replacing one costs the file system a flush.
        if os.path.exists(exe):
            os.remove(exe)

    def timed(package, options):
        """Median seconds of vpack build with each set of options, and of cp."""
        sources = [os.path.join(package, "script.txt"), os.path.join(package, "background.bmp")] + \
            payload_files(package)
        got = {}
        for option in options:
            got[option] = median_seconds([vpack, "build", package, "-o", exe, "--stub", stub] +
                                         ([option] if option else []), runs, no_exe)
        got["cp"] = median_seconds(["cp", "--reflink=never"] + sources + [copies], runs, fresh_copies)
        shutil.rmtree(copies, ignore_errors=True)
        return got

    rows = []
    t = timed(make_package("build-%d" % (4 * each), 4, each, "600x300"), ["", "--store"])
    for option, figure in (("", "vpack build"), ("--store", "vpack build --store")):
        ratio = t[option] / t["cp"]
        rows.append({"figure": figure,
                     "measured": "%g MiB incompressible: %.2fx (%.0f / %.0f ms, cp --reflink=never; median of %d)"
                                 % (4 * each / MIB, ratio, t[option] * 1000, t["cp"] * 1000, runs),
                     "value": ratio, "goal": "<= 1.2x", "pass": ratio <= 1.2})
    t = timed(make_package("build-%d-%s" % (4 * each, DOWNLOAD_CONTENT.replace(",", "-")), 4, each, "600x300",
                           DOWNLOAD_CONTENT), ["", "--best", "--store"])
    rows.append({"figure": "vpack build, compressible",
                 "measured": "%g MiB text-like and mixed: default %.0f ms (%.1fx cp), --best %.0f ms (%.1fx), "
                             "--store %.0f ms (%.2fx), cp %.0f ms; median of %d"
                             % (4 * each / MIB, t[""] * 1000, t[""] / t["cp"], t["--best"] * 1000,
                                t["--best"] / t["cp"], t["--store"] * 1000, t["--store"] / t["cp"], t["cp"] * 1000,
                                runs),
                 "value": t[""] / t["cp"], "goal": "report", "pass": True})

    sample = os.path.join(ROOT, "resources")
    built = median_seconds([vpack, "build", sample, "-o", exe, "--stub", stub], runs)
    # make package is the same vpack build after a check: what an author on
    # Linux waits for, where linking an exe per package took over a minute.
    with tempfile.TemporaryDirectory(dir=BENCH) as out_dir:
        env = dict(os.environ, VPACK=VPACK, STUB=stub)
        start = time.perf_counter()
        subprocess.run([os.path.join(ROOT, "tools", "make-package"), sample, os.path.join(out_dir, "s.exe")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        made = time.perf_counter() - start
    rows.append({"figure": "vpack build, sample",
                 "measured": "%.0f ms; make package %.0f ms" % (built * 1000, made * 1000),
                 "value": built, "goal": "report", "pass": True})
    os.remove(exe)
    return rows


def bare_exes():
    """The yardsticks, copied where the prefix runs them: the bare window,
    and the same with the installer's manifest and common controls."""
    exes = {}
    for kind, name in (("bare", "bare"), ("controls", "bareControls")):
        exes[kind] = os.path.join(BENCH, "exe", "vpb_%s.exe" % name)
        os.makedirs(os.path.dirname(exes[kind]), exist_ok=True)
        shutil.copyfile(os.path.join(BENCH, "x86_64", "bin", name + ".exe"), exes[kind])
    return exes


def figure_startup(smoke):
    package = make_package("startup", 1, 4096, "600x300")
    app = build_installer("x86_64", package, "startup")
    bares = bare_exes()
    runs, warmup = (1, 0) if smoke else (10, 1)
    programs = [("app", app), ("bare", bares["bare"]), ("controls", bares["controls"])]
    times = {kind: [] for kind, _ in programs}
    for i in range(warmup + runs):
        # Turn the order round each time, so that drift hits them alike.
        order = programs[i % len(programs):] + programs[:i % len(programs)]
        for kind, exe in order:
            v = driver_started("startup", windows_path(exe))
            if v.get("exit_code") != "0":
                raise RuntimeError("%s ended with exit code %s" % (kind, v.get("exit_code")))
            if i >= warmup:
                times[kind].append(float(v["idle_ms"]))
    a, b = statistics.median(times["app"]), statistics.median(times["bare"])
    ratio = a / b
    # The best runs show the cost without the load of a shared machine.
    best = min(times["app"]) / min(times["bare"])
    # What the common controls that the manifest asks for cost by themselves.
    c = statistics.median(times["controls"])
    return {"measured": "%.2fx (installer %.0f ms, bare window %.0f ms; median of %d; best runs %.2fx). "
                        "The bare window with the installer's manifest and its common controls loaded: %.0f ms, "
                        "%.2fx the bare window; the installer %.2fx that"
            % (ratio, a, b, runs, best, c, c / b, a / c),
            "value": ratio, "goal": "<= 1.10x", "pass": ratio <= 1.10, "runs": times}


# The installer's stub with its start-up marks and its writer's timing on
# (bench/CMakeLists.txt).
TIMED_STUB = os.path.join(BENCH, "x86_64", "bin", "vantroPatchTimed.stub")


# The start-up's steps, as a timed build marks their ends (win/StepTiming.h),
# and their names in the table: each step runs from the mark before (the first
# from the driver's start) to its own; then the wait until the window answers.
# The bare windows mark load, controls (where they load them), windows and
# shown only.
STARTUP_STEPS = (
    ("load", "process and DLLs to WinMain"),
    ("controls", "common controls"),
    ("picture", "picture"),
    ("script", "script"),
    ("shortcut", "shortcut"),
    ("check", "check and recovery"),
    ("windows", "windows"),
    ("painted", "to the form painted"),
    ("shown", "to shown"),
)


@contextlib.contextmanager
def marks_files(*variables):
    """For a timed build run meanwhile: a fresh file for each environment
    variable it saves its marks under (VP_STEP_MARKS, VP_WRITE_MARKS), named
    to it by that variable; yields their paths, by variable."""
    files = {variable: os.path.join(BENCH, variable.lower() + ".txt") for variable in variables}
    for variable, path in files.items():
        if os.path.exists(path):
            os.remove(path)
        os.environ[variable] = windows_path(path)
    try:
        yield files
    finally:
        for variable in files:
            del os.environ[variable]


def step_times(marks_file, steps, start_ms, end_ms, end):
    """From a timed build's step marks (win/StepTiming.h): each marked step's
    ms, in the order of steps, from the mark before (the first from start_ms,
    on the same counter); then `end`, from the last mark to end_ms."""
    with open(marks_file) as f:
        marks = dict(line.split() for line in f if line.strip())
    times = {}
    at = start_ms
    for name, _ in steps:
        if name in marks:
            times[name] = float(marks[name]) - at
            at = float(marks[name])
    times[end] = end_ms - at
    return times


def startup_steps(exe):
    """One start of a timed build: each step's ms, in STARTUP_STEPS's order,
    then the wait until its window answers."""
    with marks_files("VP_STEP_MARKS") as files:
        v = driver_started("startup", windows_path(exe))
    started = float(v["started_ms"])
    return step_times(files["VP_STEP_MARKS"], STARTUP_STEPS, started, started + float(v["idle_ms"]), "idle")


def figure_startup_split(smoke):
    """Where the start-up goes: the installer's stub built with the marks of
    its steps on (bench/CMakeLists.txt), and the bare windows, which mark
    their own, alternated."""
    package = make_package("startup", 1, 4096, "600x300")
    timed = build_installer("x86_64", package, "startup_timed", stub=TIMED_STUB)
    bares = bare_exes()
    runs = 1 if smoke else 7
    exes = (("installer", timed), ("bare window", bares["bare"]),
            ("bare window with the common controls", bares["controls"]))
    steps = {label: {} for label, _ in exes}
    for _ in range(runs):
        for label, exe in exes:
            for name, ms in startup_steps(exe).items():
                steps[label].setdefault(name, []).append(ms)
    names = dict(STARTUP_STEPS, idle="until it answers")
    parts = []
    for label, _ in exes:
        split = {name: statistics.median(ms) for name, ms in steps[label].items()}
        parts.append("%s %.0f ms: %s" % (label, sum(split.values()),
                                         ", ".join("%s %.1f" % (names[n], ms) for n, ms in split.items())))
    return {"measured": "; ".join(parts) + "; ms, median of %d" % runs, "value": 0, "goal": "report", "pass": True}


# The installer's piece size (kWritePieceBytes): the copy it is measured
# against writes with the same.
PIECE_BYTES = 1 << 20


def clear_outputs(names):
    for n in names:
        try:
            os.remove(os.path.join(GAME_DIR, n))
        except FileNotFoundError:
            pass
    # The freed blocks are the file system's work before the measure, not in it.
    os.sync()


def apply_once(exe, names, sources, check_bytes, timeout_ms, existing, values=None):
    """One press of Start: ms to the message, ms of a residual fsync, peak
    RssAnon and its growth from the press on (KiB). existing: over the files
    of the run before (else into a directory without them). values: a dict
    to take the driver's name=value lines."""
    if not existing:
        clear_outputs(names)
    sampler = None

    def sample():
        # A sampler ends with the process it found: a new one for each try.
        nonlocal sampler
        if sampler:
            sampler.stop()
        sampler = RssSampler(os.path.basename(exe))
        sampler.start()

    try:
        # The growth from pressing Start on is the installer's own doing.
        v = driver_started("apply", windows_path(exe), str(timeout_ms), before=sample,
                           on_value=lambda name, _: sampler.mark() if name == "ready" else None)
    finally:
        if sampler:
            sampler.stop()
    if values is not None:
        values.update(v)
    if v.get("message") != SUCCESS:
        raise RuntimeError("the installer said %r, not the success message" % v.get("message"))
    # The copy is timed with each file flushed; what the installer left
    # unflushed is flushed here and counted against it.
    t0 = time.perf_counter()
    for n in names:
        fd = os.open(os.path.join(GAME_DIR, n), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    fsync_ms = (time.perf_counter() - t0) * 1000
    left = sorted(set(os.listdir(GAME_DIR)) - set(names) - {"game.exe"})
    if left:
        raise RuntimeError("the installer left %s in the target directory" % ", ".join(left))
    for n, src in zip(names, sources):
        out = os.path.join(GAME_DIR, n)
        if os.path.getsize(out) != os.path.getsize(src):
            raise RuntimeError("%s has %d bytes, its payload %d" % (n, os.path.getsize(out), os.path.getsize(src)))
        if check_bytes:
            with open(out, "rb") as a, open(src, "rb") as b:
                if a.read() != b.read():
                    raise RuntimeError("%s differs from its payload" % n)
    if sampler.peak_kib is None or sampler.mark_kib is None:
        raise RuntimeError("no memory sample of the installer process")
    growth = sampler.peak_after_mark_kib - sampler.mark_kib
    return float(v["apply_ms"]), fsync_ms, sampler.peak_kib, growth


def dd_once(names, sources, existing):
    """`dd bs=1M conv=fsync` of each payload straight onto its target: the
    bytes alone, with nothing that survives a crash half-way."""
    if not existing:
        clear_outputs(names)
    t0 = time.perf_counter()
    for n, src in zip(names, sources):
        run(["dd", "if=" + src, "of=" + os.path.join(GAME_DIR, n), "bs=%d" % PIECE_BYTES, "conv=fsync",
             "status=none"])
    return (time.perf_counter() - t0) * 1000


def safe_copy_once(names, sources, existing):
    """The least a crash-safe copy of the files does: each written to a new
    file with `dd bs=1M conv=fsync` and renamed over its target, then the
    directory fsynced once, which makes the renames durable."""
    if not existing:
        clear_outputs(names)
    t0 = time.perf_counter()
    for n, src in zip(names, sources):
        staged = os.path.join(GAME_DIR, ".%s.copy" % n)
        run(["dd", "if=" + src, "of=" + staged, "bs=%d" % PIECE_BYTES, "conv=fsync", "status=none"])
        os.rename(staged, os.path.join(GAME_DIR, n))
    fd = os.open(GAME_DIR, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return (time.perf_counter() - t0) * 1000


def split_once(names, sources, existing):
    """`vpbench split`: the installer's own writer in-process, its phases timed."""
    # Cleared here as for the others, so that the tool's own deletion (after
    # the sync) leaves nothing freed for its flushes to pay.
    if not existing:
        clear_outputs(names)
    args = ["split", windows_path(GAME_DIR)] + [windows_path(s) for s in sources]
    v = driver(*(args + (["--over"] if existing else [])))
    got = sorted(set(os.listdir(GAME_DIR)) - {"game.exe"})
    if got != sorted(names):
        raise RuntimeError("vpbench split left %s in the target directory" % ", ".join(got))
    return {k: float(v[k]) for k in v}


# The steps of a run, as a timed build marks their ends (win/StepTiming.h),
# and their names in the table: each from the mark before (the first from the
# driver's press), then until the driver sees the box.
RUN_STEPS = (
    ("press", "to the handler"),
    ("write", "to the writer (the folder held, the check, the payloads found)"),
    ("written", "the writer"),
    ("box", "to the box"),
)


def timed_once(exe, names, sources, existing):
    """An installer built on the timed stub: its time to the message, as
    apply_once's, its writer's phases (writer/WriteTiming.h) and the ends of
    its run's steps, which it saves at exit."""
    v = {}
    with marks_files("VP_STEP_MARKS", "VP_WRITE_MARKS") as files:
        a, f, _, _ = apply_once(exe, names, sources, check_bytes=False, timeout_ms=600000, existing=existing,
                                values=v)
    out = {"exe_ms": a + f}
    with open(files["VP_WRITE_MARKS"]) as marks:
        for line in marks:
            name, ms, count = line.split()
            out[name + "_ms"], out[name + "_count"] = float(ms), int(count)
    pressed = float(v["pressed_ms"])
    steps = step_times(files["VP_STEP_MARKS"], RUN_STEPS, pressed, pressed + float(v["apply_ms"]), "shown")
    missing = [name for name, _ in RUN_STEPS if name not in steps]
    if missing:
        raise RuntimeError("the timed installer marked no %s step" % ", ".join(missing))
    out.update(("step_" + name, ms) for name, ms in steps.items())
    return out


APPLY_FIGURES = ["apply, empty dir", "apply, over files", "apply, empty dir, compressible",
                 "apply, over files, compressible", "apply split", "apply split, compressed",
                 "apply, compressed vs stored", "apply memory", "apply memory, compressed vs stored"]


def measure_apply(exes, names, sources, runs, warmup, timeout_ms, existing, bare=None, split=False, empty=None,
                  timed=None):
    """Alternates the installers (kind -> exe), the crash-safe copy, dd alone
    and, with split, `vpbench split` (same mode); with empty (the exe of a
    package of the same names, all empty, and its payloads) also that exe and
    the crash-safe copy of its payloads, under "empty" and "copy_empty_ms";
    with timed (the same package's exe built on the timed stub) that exe, its
    phases under "timed". The per-run lists, the installers' under their kind."""
    out = {"copy_ms": [], "dd_ms": [], "copy_empty_ms": [], "press_and_box_ms": [], "split": [], "timed": []}
    installers = dict((kind, (exe, sources)) for kind, exe in exes.items())
    if empty:
        installers["empty"] = empty
    for kind in installers:
        out[kind] = {"app_ms": [], "fsync_ms": [], "peak_rss_anon_kib": [], "growth_after_start_kib": []}
    if existing:
        dd_once(names, sources, existing=False)  # the files to write over
    # Each measure other than an installer: its function and its list.
    others = {"copy": (safe_copy_once, out["copy_ms"]), "dd": (dd_once, out["dd_ms"])}
    if split:
        others["split"] = (split_once, out["split"])
    if empty:
        others["copy_empty"] = (lambda n, _, e: safe_copy_once(n, empty[1], e), out["copy_empty_ms"])
    if timed:
        others["timed"] = (lambda n, s, e: timed_once(timed, n, s, e), out["timed"])
    for i in range(warmup + runs):
        # Each run in another order, so that drift hits all alike.
        order = list(installers) + list(others)
        shift = i % len(order)
        order = order[shift:] + order[:shift]
        for kind in order:
            # Each starts on a quiet disk: what the one before left to the
            # file system (freed blocks, which a mount with online discard
            # trims at its next journal commit) is not charged to whichever
            # measure flushes next.
            os.sync()
            if kind in others:
                measure, kept = others[kind]
                got = measure(names, sources, existing)
                if i >= warmup:
                    kept.append(got)
                continue
            exe, payloads = installers[kind]
            a, f, p, g = apply_once(exe, names, payloads, check_bytes=(i == 0), timeout_ms=timeout_ms,
                                    existing=existing)
            if i >= warmup:
                m = out[kind]
                m["app_ms"].append(a + f)
                m["fsync_ms"].append(f)
                m["peak_rss_anon_kib"].append(p)
                m["growth_after_start_kib"].append(g)
        if bare and i >= warmup:
            # What pressing a button and showing a box costs by itself.
            v = driver_started("apply", windows_path(bare), str(timeout_ms), "button")
            out["press_and_box_ms"].append(float(v["apply_ms"]))
    clear_outputs(names)
    return out


# The phases `vpbench split` reports (writer/WriteTiming.h), then what the
# run's own thread spent outside them; those on threads beside the run's
# overlap it (their share of the total is not a part of it).
SPLIT_PHASES = ["recover", "check", "stage_write", "piece_wait", "stage_flush", "stage_flush_wait", "inflate",
                "stage_beside", "stage_beside_wait", "journal", "commit", "folder_flush", "backup_delete", "other"]
SPLIT_BESIDE = {"stage_flush", "stage_beside"}
# On the tidying thread once the run has returned (the installer's message shows meanwhile).
SPLIT_AFTER = {"backup_delete"}


def phases_text(runs, total, phases):
    """Each phase's median ms, count and share of total, over runs."""
    parts = []
    for phase in phases:
        ms = statistics.median(r[phase + "_ms"] for r in runs)
        count = "" if phase == "other" else " x%d" % round(statistics.median(r[phase + "_count"] for r in runs))
        if ms >= 0.05 or phase == "inflate":
            where = " (beside)" if phase in SPLIT_BESIDE else " (after the return)" if phase in SPLIT_AFTER else ""
            parts.append("%s%s%s %.0f ms %.0f %%" % (phase, where, count, ms, 100 * ms / total))
    return ", ".join(parts)


def split_text(m):
    """One mode's split: each phase's median ms and share of the in-process
    total, and that total against the exe's time to the message."""
    runs = m["split"]
    total = statistics.median(r["total_ms"] for r in runs)
    exe = statistics.median(m["app"]["app_ms"])
    return ("in-process %.0f ms, exe %.0f ms (window, press, box: %.0f ms): %s"
            % (total, exe, exe - total, phases_text(runs, total, SPLIT_PHASES)))


def timed_text(m):
    """The timed exe's split in one mode: its time to the message, the steps
    of its run, and its writer's phases with what the writer's thread did
    outside them."""
    runs = m["timed"]
    total = statistics.median(r["exe_ms"] for r in runs)
    for r in runs:
        own = sum(r[p + "_ms"] for p in SPLIT_PHASES if p != "other" and p not in SPLIT_BESIDE | SPLIT_AFTER)
        r["other_ms"] = r["step_written"] - own
    steps = ", ".join("%s %.1f" % (label, statistics.median(r["step_" + name] for r in runs))
                      for name, label in RUN_STEPS + (("shown", "the box shown"),))
    return ("exe %.0f ms (timed build; the plain exe %.0f ms): %s ms; the writer: %s"
            % (total, statistics.median(m["app"]["app_ms"]), steps, phases_text(runs, total, SPLIT_PHASES)))


def figures_apply(smoke):
    """The write against a crash-safe copy (dd conv=fsync to a new file, a
    rename over the target, the directory fsynced) with the installer's piece
    size, into a directory without the files and over existing ones, at 256
    and 16 MiB, for incompressible and compressible payloads; at 16 MiB each
    side's fixed cost (the same run with empty payloads) taken off. The
    installer's own writer in-process, its phases timed, at 256 MiB. Memory at
    both sizes. The compressible package at 256 MiB also as built with
    --store, alternated with the compressed one: time and memory side by
    side."""
    big_each, small_each = (256 * 1024, 16 * 1024) if smoke else (64 * MIB, 4 * MIB)
    runs, warmup = (1, 0) if smoke else (5, 1)
    timeout_ms = 60000 if smoke else 600000
    bare = os.path.join(BENCH, "exe", "vpb_bare.exe")
    os.makedirs(os.path.dirname(bare), exist_ok=True)
    shutil.copyfile(os.path.join(BENCH, "x86_64", "bin", "bare.exe"), bare)
    results = {}
    rows = []
    # The fixed cost of a run at 16 MiB: the same files, all empty (the press,
    # the journal, the flushes, the box; the copy's processes and fsyncs),
    # alternated with the 16 MiB runs.
    empty = make_package("apply-empty", 4, 0, "600x300")
    empty_exe = build_installer("x86_64", empty, "apply_empty")
    split_rows = {}
    for compressible in (False, True):
        measured = {}
        for label, each in (("big", big_each), ("small", small_each)):
            name = "apply-%d%s" % (4 * each, "c" if compressible else "")
            package = make_package(name, 4, each, "600x300", "text" if compressible else "random")
            exes = {"app": build_installer("x86_64", package, name.replace("-", "_"))}
            timed = None
            if label == "big":
                timed = build_installer("x86_64", package, name.replace("-", "_") + "_timed", stub=TIMED_STUB)
            if compressible and label == "big":
                exes["stored"] = build_installer("x86_64", package, name.replace("-", "_") + "_store", "--store")
            names = sorted(os.listdir(os.path.join(package, "files")))
            sources = [os.path.join(package, "files", n) for n in names]
            for existing in (False, True):
                with_bare = bare if (label == "big" and not existing and not compressible) else None
                with_split = label == "big" and not compressible
                with_empty = None
                if label == "small":
                    if names != sorted(os.listdir(os.path.join(empty, "files"))):
                        raise RuntimeError("the empty package names other files than %s" % name)
                    with_empty = (empty_exe, [os.path.join(empty, "files", n) for n in names])
                m = measure_apply(exes, names, sources, runs, warmup, timeout_ms, existing, with_bare, with_split,
                                  with_empty, timed)
                m["total_mib"] = 4 * each / MIB
                measured[(label, existing)] = m
                results["%s %s %s" % (label, "over files" if existing else "empty dir",
                                      "compressible" if compressible else "incompressible")] = m
                if with_split:
                    split_rows[existing] = m
        for existing in (False, True):
            parts, ratios = [], []
            for label in ("big", "small"):
                m = measured[(label, existing)]
                a, c, d = (statistics.median(m["app"]["app_ms"]), statistics.median(m["copy_ms"]),
                           statistics.median(m["dd_ms"]))
                if label == "big":
                    ratios.append(a / c)
                    parts.append("%g MiB %.2fx (%.0f / %.0f ms, best %.2fx; dd alone %.0f ms)"
                                 % (m["total_mib"], a / c, a, c, min(m["app"]["app_ms"]) / min(m["copy_ms"]), d))
                else:
                    fa, fc = statistics.median(m["empty"]["app_ms"]), statistics.median(m["copy_empty_ms"])
                    # At a tiny size (--smoke) the difference may be nothing.
                    r = (a - fa) / (c - fc) if c > fc else float("inf")
                    ratios.append(r)
                    parts.append("%g MiB %.2fx without the fixed cost ((%.0f - %.0f) / (%.0f - %.0f) ms, the fixed "
                                 "cost that of 4 empty files; dd alone %.0f ms)" % (m["total_mib"], r, a, fa, c, fc, d))
            figure = "apply, %s%s" % ("over files" if existing else "empty dir", ", compressible" if compressible else "")
            big = measured[("big", existing)]
            extra = "; residual fsync %.0f ms" % statistics.median(big["app"]["fsync_ms"])
            if big["press_and_box_ms"]:
                extra += "; a press and a box alone: %.0f ms" % statistics.median(big["press_and_box_ms"])
            row = {"figure": figure,
                   "measured": "%s; against dd bs=%d conv=fsync to a new file, renamed over, directory "
                   "fsynced; median of %d%s" % ("; ".join(parts), PIECE_BYTES, len(big["app"]["app_ms"]), extra),
                   "value": max(ratios), "goal": "<= 1.05x at both", "pass": max(ratios) <= 1.05}
            if compressible:
                # Inflating is work the copy never does: a compressed
                # package's goal is against the same package stored (below).
                row["goal"], row["pass"] = "report", True
            rows.append(row)
        if not compressible:
            big, small = measured[("big", False)]["app"], measured[("small", False)]["app"]
            pb = statistics.median(big["peak_rss_anon_kib"]) / 1024
            ps = statistics.median(small["peak_rss_anon_kib"]) / 1024
            gb = statistics.median(big["growth_after_start_kib"]) / 1024
            gs = statistics.median(small["growth_after_start_kib"]) / 1024
            diff = pb - ps
            rows.append({"figure": "apply split",
                         "measured": "; ".join("%g MiB %s: %s; %s" % (split_rows[e]["total_mib"],
                                                                      "over files" if e else "empty dir",
                                                                      split_text(split_rows[e]),
                                                                      timed_text(split_rows[e]))
                                               for e in (False, True))
                         + "; median of %d" % len(split_rows[False]["split"]),
                         "value": 0, "goal": "report", "pass": True})
            rows.append({"figure": "apply memory",
                         "measured": "%+.1f MiB (peak RssAnon %.1f MiB at %g MiB, %.1f MiB at %g MiB; growth from "
                         "Start on: %.1f, %.1f MiB)" % (diff, pb, measured[("big", False)]["total_mib"], ps,
                                                        measured[("small", False)]["total_mib"], gb, gs),
                         "value": diff, "goal": "<= 4 MiB", "pass": diff <= 4})
            continue
        rows.append({"figure": "apply split, compressed",
                     "measured": "; ".join("%g MiB text-like %s: %s" % (measured[("big", e)]["total_mib"],
                                                                        "over files" if e else "empty dir",
                                                                        timed_text(measured[("big", e)]))
                                           for e in (False, True))
                     + "; median of %d" % len(measured[("big", False)]["timed"]),
                     "value": 0, "goal": "report", "pass": True})
        # Compressed against stored, the same files at 256 MiB.
        time_parts, ratios, mem_parts, diffs = [], [], [], []
        for existing in (False, True):
            m = measured[("big", existing)]
            z, st = statistics.median(m["app"]["app_ms"]), statistics.median(m["stored"]["app_ms"])
            ratios.append(z / st)
            where = "over files" if existing else "empty dir"
            time_parts.append("%s %.2fx (%.0f / %.0f ms)" % (where, z / st, z, st))
            pz = statistics.median(m["app"]["peak_rss_anon_kib"]) / 1024
            ps = statistics.median(m["stored"]["peak_rss_anon_kib"]) / 1024
            diffs.append(pz - ps)
            mem_parts.append("%s %+.1f MiB (%.1f / %.1f)" % (where, pz - ps, pz, ps))
        total = measured[("big", False)]["total_mib"]
        n = len(measured[("big", False)]["app"]["app_ms"])
        rows.append({"figure": "apply, compressed vs stored",
                     "measured": "%g MiB text-like: %s; median of %d" % (total, ", ".join(time_parts), n),
                     "value": max(ratios), "goal": "<= 1.25x at both", "pass": max(ratios) <= 1.25})
        rows.append({"figure": "apply memory, compressed vs stored",
                     "measured": "%g MiB, peak RssAnon compressed / stored: %s; median of %d"
                                 % (total, ", ".join(mem_parts), n),
                     "value": max(diffs), "goal": "<= +2 MiB", "pass": max(diffs) <= 2})
    return rows, results


def figures_micro(smoke):
    out = os.path.join(BENCH, "micro.json")
    args = [os.path.join(BENCH, "native", "bench_core_micro"), "--benchmark_out=" + out,
            "--benchmark_out_format=json", "--benchmark_format=console"]
    if smoke:
        args += ["--vp-smoke", "--benchmark_min_time=0.01"]
    else:
        # Processor time, the minimum of repetitions interleaved at random:
        # on a shared machine, load only adds time, and drift hits both sizes.
        args += ["--benchmark_min_time=0.3", "--benchmark_repetitions=5",
                 "--benchmark_enable_random_interleaving=true"]
    p = subprocess.run(args, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError("bench_core_micro failed:\n" + p.stdout[-2000:])
    with open(out) as f:
        data = json.load(f)
    best = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            raise RuntimeError("%s: %s" % (b["name"], b.get("error_message")))
        name, size = b["run_name"].split("/")
        key = (name, int(size))
        if b["time_unit"] != "ms":
            raise RuntimeError("%s: time unit %s" % (b["name"], b["time_unit"]))
        ms = b["cpu_time"]
        best[key] = (min(ms, best[key][0]) if key in best else ms, b)
    sizes = {}
    for (name, size) in best:
        sizes.setdefault(name, []).append(size)
    rows = []
    for name in ("TinyCnfAskEveryKey", "SplitterCp932Text", "SplitterLeadByteRun", "ScriptSplitLines"):
        s1, s2 = sorted(sizes[name])
        (t1, b1), (t2, b2) = best[(name, s1)], best[(name, s2)]
        if name == "TinyCnfAskEveryKey":
            # Every question scans the whole script (no index is kept), so
            # asking every key grows with keys x lines; the question itself
            # must grow only with the lines.
            k1, k2 = b1["keys"], b2["keys"]
            per = (t2 / k2) / (t1 / k1)
            rows.append({"figure": "script reading",
                         "measured": "%d lines, every key (%d): %.1f ms; per question x%.2f for 2x lines (all keys x%.2f)"
                         % (s1, k1, t1, per, t2 / t1),
                         "value": per, "goal": "report; per question <= 2.5x", "pass": per <= 2.5})
        else:
            ratio = t2 / t1
            label = {"SplitterCp932Text": "splitter, CP932 text", "SplitterLeadByteRun": "splitter, lead-byte run",
                     "ScriptSplitLines": "script line split"}[name]
            rows.append({"figure": label,
                         "measured": "%s KiB: %.2f ms; x%.2f for 2x input" % (format(s1 // 1024, ","), t1, ratio),
                         "value": ratio, "goal": "report; <= 2.5x", "pass": ratio <= 2.5})
    # Compressed payloads, one size each: inflate's rate on its own, and what
    # compression saves and costs at the default level and at --best.
    def zbin(name):
        ms, b = best[(name, sizes[name][0])]
        return sizes[name][0], ms, b["ratio"]
    size, ms_d, ratio_d = zbin("ZbinInflateDialogue")
    _, ms_w, ratio_w = zbin("ZbinInflateWords")
    rows.append({"figure": "inflate rate",
                 "measured": "%d MiB dialogue lines (%.1f %% of size): %.0f MB/s; prose-like words (%.1f %%): %.0f MB/s"
                 % (size >> 20, 100 * ratio_d, size / ms_d / 1e3, 100 * ratio_w, size / ms_w / 1e3),
                 "value": size / ms_w / 1e3, "goal": "report", "pass": True})
    parts = []
    for data, label in (("Words", "prose-like words"), ("Dialogue", "dialogue lines")):
        size, ms_def, r_def = zbin("ZbinPack%sDefault" % data)
        _, ms_best, r_best = zbin("ZbinPack%sBest" % data)
        parts.append("%s: default %.1f %% in %.0f ms, --best %.1f %% in %.0f ms"
                     % (label, 100 * r_def, ms_def, 100 * r_best, ms_best))
    rows.append({"figure": "compression (vpack build)", "measured": "%d MiB %s" % (size >> 20, "; ".join(parts)),
                 "value": 0, "goal": "report", "pass": True})
    return rows


# ---------------------------------------------------------------- table

def print_table(rows, smoke):
    headers = ("figure", "measured", "goal", "result")
    cells = []
    for r in rows:
        if "error" in r:
            result = "ERROR"
        elif "na" in r:
            result = "n/a"
        elif smoke:
            result = "ran"
        else:
            result = "pass" if r["pass"] else "FAIL"
        cells.append((r["figure"], r.get("measured") or r.get("error") or r.get("na"), r.get("goal", ""), result))
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(headers)]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, headers))
    print(line)
    print("-" * len(line))
    for c in cells:
        print("  ".join("%-*s" % (w, v) for w, v in zip(widths, c)))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one run each, no goals judged")
    parser.add_argument("--only", default=",".join(GROUPS),
                        help="the groups of figures to run, of: " + ", ".join(GROUPS))
    args = parser.parse_args()
    smoke = args.smoke
    groups = set(args.only.split(","))
    if not groups <= set(GROUPS):
        parser.error("--only: unknown group %s" % ", ".join(sorted(groups - set(GROUPS))))
    os.makedirs(BENCH, exist_ok=True)

    log("bench: building the benchmark tools")
    build_tools()
    rows, details = [], {}

    def attempt(figures, fn):
        try:
            got = fn()
            return got
        except NotAvailable as e:
            for f in figures:
                rows.append({"figure": f, "na": "n/a: %s" % e})
        except Exception as e:  # one broken figure must not hide the others
            for f in figures:
                rows.append({"figure": f, "error": "error: %s" % str(e).splitlines()[0][:200]})
            log("bench: %s: %s" % (", ".join(figures), e))
        return None

    micro = None
    if "micro" in groups:
        log("bench: micro-benchmarks")
        micro = attempt(["script reading"], lambda: figures_micro(smoke))
    if "vpack" in groups:
        log("bench: vpack build")
        built = attempt(VPACK_FIGURES, lambda: figures_vpack_build(smoke))
        if built:
            rows.extend(built)
    if "stub" in groups:
        log("bench: stub size")
        stub = attempt(["stub size"], lambda: figure_stub_size(smoke))
        if stub:
            rows.append({"figure": "stub size", **stub})
    if "download" in groups:
        log("bench: download size")
        download = attempt(DOWNLOAD_FIGURES, lambda: figure_download(smoke))
        if download:
            rows.extend(download)
    if groups & {"startup", "apply"}:
        try:
            log("bench: Wine prefix")
            prepare_prefix()
            if "startup" in groups:
                log("bench: start-up")
                startup = attempt(["start-up"], lambda: figure_startup(smoke))
                if startup:
                    rows.append({"figure": "start-up", **startup})
                    details["startup_ms"] = startup.pop("runs")
                split = attempt(["start-up split"], lambda: figure_startup_split(smoke))
                if split:
                    rows.append({"figure": "start-up split", **split})
            if "apply" in groups:
                log("bench: apply")
                applied = attempt(APPLY_FIGURES, lambda: figures_apply(smoke))
                if applied:
                    apply_rows, details["apply"] = applied
                    rows.extend(apply_rows)
        finally:
            stop_prefix()
    if micro:
        rows.extend(micro)

    order = APPLY_FIGURES + ["start-up", "stub size"] + DOWNLOAD_FIGURES + VPACK_FIGURES + ["script reading"]
    rows.sort(key=lambda r: order.index(r["figure"]) if r["figure"] in order else len(order))
    print("machine: %d processors, load average %s at the end" % (os.cpu_count(), " ".join(
        "%.2f" % v for v in os.getloadavg())))
    print_table(rows, smoke)
    name = "results-smoke.json" if smoke else "results.json"
    if groups != set(GROUPS):
        name = name.replace(".json", "-" + "-".join(g for g in GROUPS if g in groups) + ".json")
    with open(os.path.join(BENCH, name), "w") as f:
        json.dump({"rows": rows, "details": details}, f, indent=1, ensure_ascii=False)
    if any("error" in r for r in rows):
        return 1
    if not smoke and any(not r.get("pass", True) for r in rows if "na" not in r):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
