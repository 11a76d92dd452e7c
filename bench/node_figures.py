#!/usr/bin/env python3
"""The node's figures under load, at rest and at scale, for two release builds in one run.

    bench/node_figures.py --before DIR --after DIR [options]

DIR is a release build directory (cmake -DCMAKE_BUILD_TYPE=Release -DCORVANTA_BENCH=ON) holding
node/corvanta-node and bench/{node_flood,transport_bench,persistence_bench,interface_bench};
either build may be left out to measure one. Prints one markdown table, row | before | after |
bound, with each bound measured in the same run where it has one, then every benchmark of
transport_bench, persistence_bench and interface_bench before against after.

Rows:
  resident memory: idle, after one flood, after all floods, after the settle (node_flood)
  kernel time in page compaction and migration during a flood (perf record on the node)
  node CPU per forwarded packet, bound 2.5 x BM_InboundForwarding of the same build
  idle over --idle-seconds: CPU of a core (/proc/PID/stat), wake-ups (perf stat: context
      switches, epoll, futex, timerfd calls), threads; bound 0.05 %
  start to the first accepted TCP connection, empty folder and 100,000 stored paths with
      100,000 cached announces; bound 3 x the empty folder
  save of 100k paths (BM_Save) against the msgpack-c packer and a plain write of the bytes;
      bound 1.5 x the packer
  stop after SIGTERM with nothing changed (median); bound 50 ms

node_flood is taken from the after build (a build without one is measured with the other's,
pointed at its own corvanta-node). The figures run one after the other, so other load on the
machine shows in them: the load average is printed with the table. The benchmark programs run
--bench-passes times per build in alternating order, and each benchmark's fastest pass counts.
About 13 minutes with the defaults; --skip leaves rows out (memory, perf, idle, start, stop,
benchmarks), --keep DIR keeps every output (node logs, benchmark JSON, perf data).

Needs root or a perf_event_paranoid that lets perf see the kernel for the compaction row.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ENTRIES = 100_000
BLOBS_PER_PATH = 32
SERVER_INTERFACE = "Source"
# Kernel symbols of huge-page compaction and page migration.
COMPACTION = re.compile(r"compact|migrat|native_set_pte|isolate_\w*pages|pageblock|split_huge|khugepaged")
BENCHES = ("transport_bench", "persistence_bench", "interface_bench")
SLOWER = 1.10


def log(text):
    print(text, file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Build:
    def __init__(self, label, directory):
        self.label = label
        self.dir = os.path.abspath(directory)
        self.node = os.path.join(self.dir, "node", "corvanta-node")
        if not os.access(self.node, os.X_OK):
            sys.exit(f"{label}: no corvanta-node in {self.dir}/node")
        self.notes = []

    def bench(self, name):
        path = os.path.join(self.dir, "bench", name)
        return path if os.access(path, os.X_OK) else None

    def source(self):
        try:
            with open(os.path.join(self.dir, "CMakeCache.txt")) as f:
                home = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_HOME_DIRECTORY"))
            commit = subprocess.run(["git", "-C", home, "rev-parse", "--short", "HEAD"], capture_output=True,
                                    text=True).stdout.strip()
            dirty = subprocess.run(["git", "-C", home, "status", "--porcelain", "--untracked-files=no"],
                                   capture_output=True, text=True).stdout.strip()
            return f"{home} at {commit}{' (modified)' if dirty else ''}"
        except (OSError, StopIteration):
            return self.dir


# --- helpers -------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(config_dir, port):
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "config"), "w") as f:
        f.write("[reticulum]\n  enable_transport = Yes\n  share_instance = No\n\n[interfaces]\n"
                f"  [[{SERVER_INTERFACE}]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
                f"    listen_port = {port}\n")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def accepted(server_port, client_port):
    """Whether the node has accepted the connection from client_port: a socket still in the
    listen queue has no inode yet."""
    local = f"0100007F:{server_port:04X}"
    remote = f"0100007F:{client_port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 9 and fields[1] == local and fields[2] == remote:
                return fields[9] != "0"
    return False


class Node:
    """corvanta-node on a configuration directory, its output in DIR/node.log."""

    def __init__(self, build, config_dir, port, env=None):
        self.port = port
        self.log_path = os.path.join(config_dir, "node.log")
        environment = dict(os.environ)
        environment.setdefault("SPDLOG_LEVEL", "warn")
        environment.update(env or {})
        self.log = open(self.log_path, "w")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([build.node, "--config", config_dir], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=environment)

    @property
    def pid(self):
        return self.proc.pid

    def wait_accepted(self, limit=60.0):
        """Seconds from the start until the node accepted a TCP connection; None if it never did."""
        deadline = time.perf_counter() + limit
        while time.perf_counter() < deadline and self.proc.poll() is None:
            with socket.socket() as s:
                try:
                    s.connect(("127.0.0.1", self.port))
                except OSError:
                    time.sleep(0.001)
                    continue
                client_port = s.getsockname()[1]
                while time.perf_counter() < deadline and self.proc.poll() is None:
                    if accepted(self.port, client_port):
                        return time.perf_counter() - self.started
                    time.sleep(0.0005)
        return None

    def stop(self):
        """SIGTERM and the seconds until the process exited."""
        start = time.perf_counter()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return time.perf_counter() - start

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def node_child(parent_pid, limit=30.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.find("(") + 1:text.rfind(")")]
            if name == "corvanta-node" and int(text.rsplit(")", 1)[1].split()[1]) == parent_pid:
                return int(entry)
        time.sleep(0.05)
    return None


# --- the stored routing folder -------------------------------------------------------------

# Byte strings in the routing files are MessagePack arrays of unsigned integers, one per byte.
BYTE = [bytes([b]) if b < 0x80 else bytes([0xCC, b]) for b in range(256)]


def mp_array(count):
    if count < 16:
        return bytes([0x90 | count])
    if count < 0x10000:
        return b"\xdc" + count.to_bytes(2, "big")
    return b"\xdd" + count.to_bytes(4, "big")


def mp_bytes(data):
    return mp_array(len(data)) + b"".join(map(BYTE.__getitem__, data))


def mp_f64(value):
    import struct
    return b"\xcb" + struct.pack(">d", value)


def mp_uint(value):
    if value < 0x80:
        return bytes([value])
    if value < 0x100:
        return bytes([0xCC, value])
    if value < 0x10000:
        return b"\xcd" + value.to_bytes(2, "big")
    if value < 0x100000000:
        return b"\xce" + value.to_bytes(4, "big")
    return b"\xcf" + value.to_bytes(8, "big")


def mp_text(text):
    data = text.encode()
    assert len(data) < 32
    return bytes([0xA0 | len(data)]) + data


NIL, TRUE, FALSE = b"\xc0", b"\xc3", b"\xc2"


def write_routing_folder(storage_dir, interface_name, entries=ENTRIES, seed=7):
    """storage/path_table.msgpack and storage/announce_cache.msgpack as the node writes them:
    `entries` paths on the interface `interface_name`, each with its destination's cached
    announce, fresh (expiring in a week) and with keys that match their destinations."""
    import random
    rng = random.Random(seed)
    now = time.time()
    name_hash = mp_bytes(hashlib.sha256(interface_name.encode()).digest())
    paths, announces = [mp_array(entries)], [mp_array(entries)]
    for _ in range(entries):
        public_key = rng.randbytes(64)
        app_name_hash = rng.randbytes(10)
        identity = hashlib.sha256(public_key).digest()[:16]
        destination = hashlib.sha256(app_name_hash + identity).digest()[:16]
        packet_hash = mp_bytes(rng.randbytes(32))
        blobs = mp_array(BLOBS_PER_PATH) + b"".join(mp_bytes(rng.randbytes(10)) for _ in range(BLOBS_PER_PATH))
        paths.append(mp_array(10) + mp_bytes(destination) + mp_f64(now) + mp_bytes(rng.randbytes(16)) + mp_uint(3) +
                     mp_f64(now + 604800) + blobs + mp_uint(1) + mp_text(interface_name) + name_hash + packet_hash)
        announces.append(mp_array(11) + mp_bytes(destination) + mp_uint(2) + mp_bytes(b"a" * 24) + mp_f64(now) +
                         mp_bytes(public_key) + NIL + packet_hash + FALSE + mp_bytes(app_name_hash) + FALSE +
                         mp_f64(now))
    os.makedirs(storage_dir, exist_ok=True)
    for name, body, version in (("path_table.msgpack", paths, 4), ("announce_cache.msgpack", announces, 6)):
        with open(os.path.join(storage_dir, name), "wb") as f:
            f.write(mp_array(2) + b"".join(body) + mp_uint(version))
            os.fchmod(f.fileno(), 0o600)


# --- measurements --------------------------------------------------------------------------

def run_benchmarks(build, name, work, min_time, run):
    path = build.bench(name)
    if not path:
        return None
    out = os.path.join(work, f"{build.label}_{name}_{run}.json")
    command = [path, "--benchmark_format=console", f"--benchmark_out={out}", "--benchmark_out_format=json"]
    if min_time:
        command.append(f"--benchmark_min_time={min_time}")
    log(f"{build.label}: {name}")
    with open(os.path.join(work, f"{build.label}_{name}_{run}.txt"), "w") as console:
        subprocess.run(command, stdout=console, stderr=subprocess.STDOUT, cwd=work)
    try:
        with open(out) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    results = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        # Benchmarks that time the wall clock are read by it; the rest by the thread's CPU.
        key = "real_time" if b["name"].endswith("/real_time") else "cpu_time"
        unit = b.get("time_unit", "ns")
        results[b["name"]] = {"time": (b[key], unit), "real": (b["real_time"], unit)}
    return results


def to_ns(value_unit, which="time"):
    if isinstance(value_unit, dict):
        value_unit = value_unit[which]
    value, unit = value_unit
    return value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def flood_run(build, node_flood, work, args, perf):
    """node_flood against the build's node: its rows, and with `perf` the share of the node's
    samples in compaction and migration during the first flood."""
    command = ["stdbuf", "-oL", node_flood, "--node", build.node, "--rates", "0", "--seconds", str(args.flood_seconds)]
    if perf:
        command += ["--floods", "1"]
    else:
        command += ["--floods", str(args.floods), "--settle", str(args.settle)]
    log(f"{build.label}: {' '.join(command[2:])}")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=work)
    lines, perf_proc, data = [], None, os.path.join(work, f"{build.label}_perf.data")
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if perf and line.startswith("idle"):
            pid = node_child(proc.pid)
            if pid:
                perf_proc = subprocess.Popen(["perf", "record", "-q", "-o", data, "-p", str(pid), "--", "sleep",
                                              str(max(1.0, args.flood_seconds - 1))],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.wait()
    with open(os.path.join(work, f"{build.label}_node_flood{'_perf' if perf else ''}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    rows = {}
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "idle":
            rows["idle"] = {"rss": float(words[1]), "threads": int(words[3])}
        elif words[0] == "flood" and len(words) in (8, 9, 10):
            rows[f"flood {words[1]}"] = {"sent": int(words[2]), "received": int(words[3]), "lost": int(words[4]),
                                         "pps": float(words[5]), "cpu_us": float(words[6]), "rss": float(words[7])}
            if len(words) >= 9:  # CPU per packet over the in-process forwarding handler's
                rows[f"flood {words[1]}"]["x_floor"] = float(words[8])
            if len(words) == 10:  # the same over the handler with its reverse table kept empty
                rows[f"flood {words[1]}"]["x_empty_floor"] = float(words[9])
        elif words[0] == "settled":
            rows["settled"] = {"rss": float(words[-1])}
    if proc.returncode != 0 and not rows:
        build.notes.append("node_flood failed: " + " / ".join(lines[-3:]))
    if not perf:
        return rows, None
    if not perf_proc:
        return rows, None
    perf_proc.wait()
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "sym",
                             "--percent-limit", "0"], capture_output=True, text=True).stdout
    share, kernel_seen, top = 0.0, False, []
    for line in report.splitlines():
        match = re.match(r"\s*([\d.]+)%\s+\[([k.])\]\s+(\S+)", line)
        if not match:
            continue
        if match.group(2) == "k":
            kernel_seen = True
        if match.group(2) == "k" and COMPACTION.search(match.group(3)):
            share += float(match.group(1))
            top.append(f"{match.group(3)} {match.group(1)}%")
    if not kernel_seen:
        return rows, None
    return rows, (share, top[:3])


def idle_runs(builds, work, seconds):
    """Every build's node idle over the same window."""
    nodes = {}
    for build in builds:
        config = os.path.join(work, f"{build.label}_idle")
        port = free_port()
        write_config(config, port)
        nodes[build.label] = Node(build, config, port)
    for build in builds:
        if nodes[build.label].wait_accepted() is None:
            build.notes.append("idle: the node never accepted a connection")
    time.sleep(3)  # the start's own work done
    start = {}
    perf = {}
    for build in builds:
        pid = nodes[build.label].pid
        start[build.label] = (cpu_seconds(pid), time.perf_counter())
        out = os.path.join(work, f"{build.label}_idle_perf_stat.txt")
        events = ["context-switches", "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_epoll_pwait",
                  "syscalls:sys_enter_futex", "syscalls:sys_enter_timerfd_settime", "raw_syscalls:sys_enter"]
        perf[build.label] = (subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e", ",".join(events), "-p",
                                               str(pid), "--", "sleep", str(seconds)],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out)
    time.sleep(seconds)
    results = {}
    for build in builds:
        node = nodes[build.label]
        cpu0, t0 = start[build.label]
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds(node.pid) - cpu0
        threads = status_field(node.pid, "Threads")
        proc, out = perf[build.label]
        proc.wait()
        counts = {}
        try:
            with open(out) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[0].replace(".", "").isdigit():
                        counts[fields[2].split(":")[-1]] = float(fields[0]) / seconds
        except OSError:
            pass
        results[build.label] = {"cpu_percent": 100 * cpu / elapsed, "threads": threads, "rates": counts}
        node.kill()
    return results


def start_runs(build, work, template, runs):
    """Seconds from the start to the first accepted connection, on fresh copies of `template`."""
    times = []
    for i in range(runs):
        config = os.path.join(work, f"{build.label}_start_{os.path.basename(template)}_{i}")
        shutil.copytree(template, config)
        port = free_port()
        write_config(config, port)
        node = Node(build, config, port)
        took = node.wait_accepted()
        node.kill()
        if took is not None:
            times.append(took)
        shutil.rmtree(config, ignore_errors=True)
    return times


def stop_runs(build, work, runs):
    """SIGTERM to exit with nothing changed: the folder was written by a run before, and each
    node is stopped a second after it accepts a connection."""
    config = os.path.join(work, f"{build.label}_stop")
    port = free_port()
    write_config(config, port)
    first = Node(build, config, port)
    first.wait_accepted()
    time.sleep(1)
    first.stop()
    times = []
    for _ in range(runs):
        node = Node(build, config, port)
        if node.wait_accepted() is None:
            node.kill()
            continue
        time.sleep(1)
        times.append(node.stop())
    return times


# --- the table -----------------------------------------------------------------------------

def fmt(value, unit="", digits=1):
    return "—" if value is None else f"{value:.{digits}f}{unit}"


def median(values):
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--before", help="release build directory of the tree before")
    parser.add_argument("--after", help="release build directory of the tree after")
    parser.add_argument("--flood-seconds", type=float, default=8)
    parser.add_argument("--floods", type=int, default=5)
    parser.add_argument("--settle", type=float, default=60, help="seconds after the last flood")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--starts", type=int, default=3, help="starts per folder")
    parser.add_argument("--stops", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=None, help="--benchmark_min_time for the benchmarks")
    parser.add_argument("--bench-passes", type=int, default=2, help="runs of each benchmark program per build")
    parser.add_argument("--skip", default="", help="comma-separated: memory,perf,idle,start,stop,benchmarks")
    parser.add_argument("--keep", help="keep logs and outputs in this folder")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    builds = [Build(label, d) for label, d in (("before", args.before), ("after", args.after)) if d]
    if not builds:
        parser.error("give --before, --after or both")
    by_label = {b.label: b for b in builds}
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="node_figures.")
    os.makedirs(work, exist_ok=True)
    began, load_before = time.time(), loadavg()

    node_flood = next((b.bench("node_flood") for b in reversed(builds) if b.bench("node_flood")), None)
    for build in builds:
        if node_flood and build.bench("node_flood") != node_flood:
            build.notes.append("no node_flood in this tree: the other build's node_flood drives its corvanta-node")

    figures = {b.label: {} for b in builds}

    if "benchmarks" not in skip:
        # Passes in alternating order, the fastest of each benchmark kept: the machine's other
        # load then weighs on both builds alike.
        for name in BENCHES:
            for i in range(args.bench_passes):
                for build in (builds if i % 2 == 0 else list(reversed(builds))):
                    results = run_benchmarks(build, name, work, args.min_time, i)
                    kept = figures[build.label].get(name)
                    if results is None or kept is None:
                        figures[build.label][name] = kept or results
                        continue
                    for bench, value in results.items():
                        if bench not in kept or to_ns(value) < to_ns(kept[bench]):
                            kept[bench] = value

    if "memory" not in skip and node_flood:
        for build in builds:
            figures[build.label]["flood"], _ = flood_run(build, node_flood, work, args, perf=False)
    if "perf" not in skip and node_flood and shutil.which("perf"):
        for build in builds:
            _, figures[build.label]["compaction"] = flood_run(build, node_flood, work, args, perf=True)

    if "idle" not in skip:
        log(f"idle: {args.idle_seconds:.0f} s")
        for label, result in idle_runs(builds, work, args.idle_seconds).items():
            figures[label]["idle"] = result

    if "start" not in skip:
        empty = os.path.join(work, "empty_folder")
        large = os.path.join(work, "large_folder")
        os.makedirs(empty, exist_ok=True)
        log("writing 100,000 paths and announces")
        write_routing_folder(os.path.join(large, "storage"), SERVER_INTERFACE)
        for build in builds:
            log(f"{build.label}: starts")
            figures[build.label]["start_empty"] = start_runs(build, work, empty, args.starts)
            figures[build.label]["start_large"] = start_runs(build, work, large, args.starts)

    if "stop" not in skip:
        for build in builds:
            log(f"{build.label}: stops")
            figures[build.label]["stop"] = stop_runs(build, work, args.stops)

    print_table(builds, figures, args, began, load_before, node_flood, work)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


def print_table(builds, figures, args, began, load_before, node_flood, work):
    labels = [b.label for b in builds]

    def cells(get, render):
        out = []
        for label in ("before", "after"):
            if label not in figures:
                out.append("—")
                continue
            try:
                value = get(figures[label])
            except (KeyError, TypeError, IndexError):
                value = None
            out.append("—" if value is None else render(value, label))
        return out

    rows = []

    def row(name, get, render, bound):
        rows.append([name] + cells(get, render) + [bound])

    # Memory
    def rss(key):
        return lambda f: f["flood"][key]["rss"]

    mb = lambda v, _: f"{v:.1f} MB"
    last_flood = f"flood {args.floods}"
    row("resident memory, idle", lambda f: f["flood"]["idle"]["rss"], mb, "—")
    row("resident memory, after one flood", rss("flood 1"), mb, "near idle: the filter's and tables' own bytes")
    row(f"resident memory, after {args.floods} floods", rss(last_flood), mb, "near idle")
    row(f"resident memory, {args.settle:.0f} s later", rss("settled"), mb, "towards idle")

    # Compaction
    def compaction(value, _):
        share, top = value
        return f"{share:.1f} %" + (f" ({', '.join(top)})" if top else "")
    row("kernel time in compaction and migration, node during a flood", lambda f: f["compaction"], compaction, "< 2 %")

    # CPU per packet
    def forwarding_ns(f):
        bench = f.get("transport_bench") or {}
        return to_ns(bench["BM_InboundForwarding"]) if "BM_InboundForwarding" in bench else None

    def cpu_per_packet(f):
        floods = [v["cpu_us"] for k, v in f["flood"].items() if k.startswith("flood ")]
        return median(floods)

    def cpu_cell(value, label):
        forwarding = forwarding_ns(figures[label])
        ratio = f" ({value * 1000 / forwarding:.1f}× in-process)" if forwarding else ""
        return f"{value:.2f} µs{ratio}"

    bounds = []
    for label in labels:
        forwarding = forwarding_ns(figures[label])
        if forwarding:
            bounds.append(f"{label}: {2.5 * forwarding / 1000:.2f} µs (2.5 × {forwarding / 1000:.2f})")
    row("node CPU per forwarded packet (median of the floods) against BM_InboundForwarding", cpu_per_packet,
        cpu_cell, "; ".join(bounds) or "—")

    # Idle
    row(f"idle CPU over {args.idle_seconds:.0f} s", lambda f: f["idle"]["cpu_percent"],
        lambda v, _: f"{v:.3f} % of a core", "< 0.05 %")

    def wakeups(value, _):
        rates = value["rates"]
        if not rates:
            return "—"
        names = [("context-switches", "switches"), ("sys_enter_epoll_wait", "epoll_wait"),
                 ("sys_enter_epoll_pwait", "epoll_pwait"), ("sys_enter_futex", "futex"),
                 ("sys_enter_timerfd_settime", "timerfd_settime"), ("sys_enter", "all syscalls")]
        return ", ".join(f"{rates[k]:.1f} {n}" for k, n in names if k in rates) + " /s"
    row("idle wake-ups (perf stat)", lambda f: f["idle"], wakeups, "timers only as deadlines need them")
    row("idle threads", lambda f: f["idle"]["threads"], lambda v, _: str(v), "blocking threads on demand")

    # Start
    seconds = lambda v, _: f"{median(v):.3f} s (of {len(v)})" if v else "—"
    row("start to first accepted TCP connection, empty folder", lambda f: f["start_empty"], seconds, "—")

    def large_cell(value, label):
        empty = median(figures[label].get("start_empty") or [])
        if not value:
            return "—"
        ratio = f", {median(value) / empty:.1f}× empty" if empty else ""
        return f"{median(value):.3f} s (of {len(value)}{ratio})"
    start_bounds = [f"{label}: {3 * median(figures[label]['start_empty']):.3f} s" for label in labels
                    if figures[label].get("start_empty")]
    row("start to first accepted TCP connection, 100k paths and 100k announces", lambda f: f["start_large"],
        large_cell, "3 × empty: " + "; ".join(start_bounds) if start_bounds else "—")

    # Save
    # The save and the plain write wait for the disk: wall clock.
    def bench_ns(f, name):
        bench = f.get("persistence_bench") or {}
        return to_ns(bench[name], "real") if name in bench else None

    def save_cell(value, label):
        pack = bench_ns(figures[label], "BM_MsgpackPack/announces:0")
        write = bench_ns(figures[label], "BM_WritePrivateFile/announces:0")
        parts = [f"{value / 1e6:.1f} ms"]
        if pack:
            parts.append(f"{value / pack:.2f}× packer")
        if write:
            parts.append(f"{value / write:.1f}× write")
        return parts[0] + " (" + ", ".join(parts[1:]) + ")" if len(parts) > 1 else parts[0]
    save_bounds = []
    for label in labels:
        pack = bench_ns(figures[label], "BM_MsgpackPack/announces:0")
        write = bench_ns(figures[label], "BM_WritePrivateFile/announces:0")
        if pack:
            save_bounds.append(f"{label}: {1.5 * pack / 1e6:.1f} ms (packer {pack / 1e6:.1f} ms"
                               + (f", write {write / 1e6:.1f} ms)" if write else ")"))
    row("save of 100k paths (BM_Save/announces:0, wall clock)", lambda f: bench_ns(f, "BM_Save/announces:0"), save_cell,
        "1.5 × packer: " + "; ".join(save_bounds) if save_bounds else "—")

    # Stop
    row(f"stop after SIGTERM, nothing changed (median)", lambda f: f["stop"],
        lambda v, _: f"{median(v) * 1000:.0f} ms (of {len(v)}, max {max(v) * 1000:.0f})" if v else "—", "< 50 ms")

    print(f"# Node figures, {time.strftime('%Y-%m-%d %H:%M', time.localtime(began))}")
    print()
    for build in builds:
        print(f"- {build.label}: {build.source()} (build {build.dir})")
        for note in build.notes:
            print(f"  - {note}")
    print(f"- node_flood: {node_flood or 'none'}; floods of {args.flood_seconds:.0f} s, 500-byte DATA")
    print(f"- load average at the start {load_before}, at the end {loadavg()} ({os.cpu_count()} CPUs); "
          f"{time.time() - began:.0f} s in all")
    thp = []
    for name in ("enabled", "defrag"):
        try:
            with open(f"/sys/kernel/mm/transparent_hugepage/{name}") as f:
                thp.append(f"{name} {f.read().strip()}")
        except OSError:
            pass
    if thp:
        print(f"- transparent huge pages: {'; '.join(thp)}")
    print()
    print("| row | before | after | bound |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")

    floods = []
    for label in labels:
        flood = figures[label].get("flood") or {}
        runs = [v for k, v in flood.items() if k.startswith("flood ")]
        if runs:
            floods.append(f"{label}: " + ", ".join(f"{v['pps']:.0f}/s lost {v['lost']}" for v in runs))
    if floods:
        print()
        print("Floods: " + "; ".join(floods))

    if all(figures[label].get(name) is None for label in labels for name in BENCHES):
        return
    print()
    print("## Benchmarks, before against after")
    print()
    print("| benchmark | before | after | after/before | |")
    print("|---|---|---|---|---|")
    for name in BENCHES:
        before = (figures.get("before") or {}).get(name) or {}
        after = (figures.get("after") or {}).get(name) or {}
        for bench in list(before) + [b for b in after if b not in before]:
            b, a = before.get(bench), after.get(bench)
            ratio = to_ns(a) / to_ns(b) if a and b and to_ns(b) > 0 else None
            flag = "**slower**" if ratio and ratio > SLOWER else ""
            show = lambda v: "—" if v is None else f"{v['time'][0]:.4g} {v['time'][1]}"
            print(f"| {name} {bench} | {show(b)} | {show(a)} | {fmt(ratio, '', 2)} | {flag} |")
    print()
    print(f"The fastest of {args.bench_passes} passes. Times are the thread's CPU, or the wall clock for the "
          "benchmarks named /real_time; "
          f"**slower**: more than {100 * (SLOWER - 1):.0f} % above before.")


if __name__ == "__main__":
    main()
