#!/usr/bin/env python3
"""Measures the agent's CPU and memory while it polls a simulated server once a second.

Starts the simulated vtgate (or vttablet), the recording backend API and the aggregator
listener on loopback, runs the built agent against them, lets it warm up, then reads its
CPU time and resident memory from /proc over the measured window.

Usage: bench/agent/footprint.py [--bin-dir build/bin] [--seconds 60] [--kind vtgate]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def wait_port(path, deadline=20):
    end = time.time() + deadline
    while time.time() < end:
        try:
            m = re.search(r"^PORT (\d+)", open(path).read(), re.M)
            if m:
                return int(m.group(1))
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    sys.exit("stand-in did not start: " + path)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])  # kB
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", default=os.path.join(ROOT, "build", "bin"))
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--warmup", type=int, default=10)
    p.add_argument("--kind", default="vtgate")
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="nv-footprint.")
    procs = []

    def spawn(argv, out):
        f = open(os.path.join(work, out), "w")
        procs.append(subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT))
        return procs[-1]

    try:
        spawn([sys.executable, os.path.join(ROOT, "tools/vitess_standin/vitess_standin.py"),
               "--kind", a.kind, "--qps", "5"], "vitess.out")
        spawn([sys.executable, os.path.join(ROOT, "tools/api_standin/api_standin.py")], "api.out")
        sock = os.path.join(work, "aggr.sock")
        spawn([os.path.join(a.bin_dir, "nv-aggregator-standin"), "--unix", sock], "aggr.out")
        vt = wait_port(os.path.join(work, "vitess.out"))
        api = wait_port(os.path.join(work, "api.out"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("NV_")}
        agent = subprocess.Popen(
            [os.path.join(a.bin_dir, "nv-vitess-metrics"), "--host-id=9", "--api-token=bench",
             f"--api-uri=http://127.0.0.1:{api}", f"--binding-http=127.0.0.1:{vt}",
             f"--aggr-uri={sock}", "--log-type=stderr", f"--lock-dir={work}/lock",
             f"--run-dir={work}", "--fetch-config=false"],
            stdout=open(os.path.join(work, "agent.log"), "w"), stderr=subprocess.STDOUT, env=env)
        time.sleep(a.warmup)
        if agent.poll() is not None:
            sys.exit("agent ended early; see " + os.path.join(work, "agent.log"))
        c0, t0 = cpu_seconds(agent.pid), time.time()
        rss_max = 0
        while time.time() - t0 < a.seconds:
            time.sleep(1)
            rss_max = max(rss_max, status(agent.pid, "VmRSS"))
        c1, t1 = cpu_seconds(agent.pid), time.time()
        points = sum(1 for line in open(os.path.join(work, "aggr.out")) if line.startswith("unix"))
        print(f"kind={a.kind} window={t1 - t0:.1f}s")
        print(f"cpu: {c1 - c0:.2f} s over the window = {100 * (c1 - c0) / (t1 - t0):.2f}% of one core")
        print(f"memory: VmRSS max {rss_max / 1024:.1f} MiB, VmHWM {status(agent.pid, 'VmHWM') / 1024:.1f} MiB")
        print(f"aggregator points received: {points}")
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=10)
    finally:
        for pr in procs:
            pr.kill()
            pr.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
