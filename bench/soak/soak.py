#!/usr/bin/env python3
"""Soak run: the agent in off-host mode under a heavy, ever-changing query log for an hour.

Starts, on loopback, the simulated vtgate (tools/vitess_standin), qlfeed in front of it (it
serves /debug/querylog at --qps lines per second with families turning over, and passes every
other path to the simulated server), the backend API stand-in and the aggregator stand-in; runs
the agent against them; samples the agent's resident memory and CPU time from /proc every
--sample seconds; at the end stops the agent with SIGTERM and records its exit status.

Writes into --out: samples.csv (every sample), minutes.csv (one row a minute: resident MB, CPU %
of one core over that minute, lines sent), soak.png (both over time, with gnuplot when it is
installed) and summary.txt.

Usage: nice -n 10 bench/soak/soak.py [--minutes 60] [--qps 50000] [--active 3000]
         [--turnover 5] [--agent build/bin/nv-vitess-metrics] [--out bench/soak/out]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HOST_ID = 42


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
    sys.exit("did not start: " + path)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def http(url, data=None, method=None):
    req = urllib.request.Request(url, data=data.encode() if data else None, method=method)
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.read().decode()


def plot(out, minutes_csv):
    png = os.path.join(out, "soak.png")
    gp = shutil.which("gnuplot")
    if not gp:
        print("gnuplot not installed: no soak.png (apt-get install gnuplot-nox)")
        return
    script = f"""
set terminal pngcairo size 1000,600 font ",10"
set output "{png}"
set datafile separator ","
set key top left
set xlabel "minutes"
set ylabel "resident memory (MB)"
set y2label "CPU (% of one core)"
set ytics nomirror
set y2tics
set xrange [0:*]
set yrange [0:*]
set y2range [0:*]
set grid
set title "agent under the soak load: resident memory and CPU per minute"
plot "{minutes_csv}" using 1:2 skip 1 with linespoints lw 2 title "resident MB" axes x1y1, \\
     "{minutes_csv}" using 1:3 skip 1 with linespoints lw 2 title "CPU %" axes x1y2
"""
    r = subprocess.run([gp], input=script, text=True, capture_output=True)
    if r.returncode != 0:  # no cairo terminal in this gnuplot: the plain png one
        script = script.replace('pngcairo size 1000,600 font ",10"', "png size 1000,600")
        subprocess.run([gp], input=script, text=True, check=True)
    print("plot:", png)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--qps", type=int, default=50000)
    p.add_argument("--active", type=int, default=3000)
    p.add_argument("--turnover", type=float, default=5)
    p.add_argument("--sample", type=float, default=10, help="seconds between /proc samples")
    p.add_argument("--agent", default=os.path.join(ROOT, "build", "bin", "nv-vitess-metrics"))
    p.add_argument("--aggregator",
                   default=os.path.join(ROOT, "build", "bin", "nv-aggregator-standin"))
    p.add_argument("--out", default=os.path.join(HERE, "out"))
    a = p.parse_args()

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nv-soak.")
    # Private copies, so a rebuild of the tree during the run does not change what runs.
    agent = os.path.join(work, "nv-vitess-metrics")
    shutil.copy2(a.agent, agent)
    aggregator = os.path.join(work, "nv-aggregator-standin")
    shutil.copy2(a.aggregator, aggregator)
    qlfeed = os.path.join(work, "qlfeed")
    subprocess.run(["go", "build", "-o", qlfeed, "."], cwd=os.path.join(HERE, "qlfeed"),
                   check=True, env=dict(os.environ, GOFLAGS="-mod=mod"))
    procs = []

    def spawn(argv, out):
        f = open(os.path.join(work, out), "w")
        pr = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT)
        procs.append(pr)
        return pr

    try:
        spawn([sys.executable, os.path.join(ROOT, "tools/vitess_standin/vitess_standin.py"),
               "--kind", "vtgate", "--qps", "0"], "vitess.out")
        vt_port = wait_port(os.path.join(work, "vitess.out"))
        spawn([qlfeed, "--backend", f"127.0.0.1:{vt_port}", "--qps", str(a.qps),
               "--active", str(a.active), "--turnover", str(a.turnover)], "qlfeed.out")
        feed_port = wait_port(os.path.join(work, "qlfeed.out"))
        spawn([sys.executable, os.path.join(ROOT, "tools/api_standin/api_standin.py")], "api.out")
        api_port = wait_port(os.path.join(work, "api.out"))
        api = f"http://127.0.0.1:{api_port}"
        sock = os.path.join(work, "aggregator.sock")
        agg = open(os.path.join(work, "aggregator.err"), "w")
        procs.append(subprocess.Popen([aggregator, "--unix", sock], stdout=subprocess.DEVNULL,
                                      stderr=agg))
        for path, body in [(f"/v2/hosts/{HOST_ID}/cluster", '{"cluster": 7}'),
                           (f"/v2/hosts/{HOST_ID}/agents/nv-vitess-metrics/config", "{}")]:
            http(api + "/_standin/script", json.dumps(
                {"method": "PUT" if path.endswith("cluster") else "GET", "path": path,
                 "status": 200, "body": body}))
        log = open(os.path.join(work, "agent.log"), "w")
        agent_p = subprocess.Popen(
            [agent, f"--host-id={HOST_ID}", "--api-token=soak-token", f"--api-uri={api}",
             f"--binding-http=127.0.0.1:{feed_port}", f"--aggr-uri={sock}", "--log-type=stderr",
             f"--lock-dir={work}/lock", f"--run-dir={work}", "--enable-offhost=query-log",
             f"--query-log={work}/families.csv"],
            stdout=log, stderr=subprocess.STDOUT)
        pid = agent_p.pid
        print(f"work dir {work}; agent pid {pid}; vtgate :{vt_port}, feed :{feed_port}, "
              f"api :{api_port}", flush=True)

        samples = []
        t0 = time.time()
        end = t0 + a.minutes * 60
        next_t = t0
        while time.time() < end:
            if agent_p.poll() is not None:
                print(f"agent exited early with status {agent_p.returncode}", flush=True)
                break
            lines = json.loads(http(f"http://127.0.0.1:{feed_port}/qlfeed/stats"))["lines"]
            s = (time.time() - t0, rss_kb(pid), cpu_seconds(pid), lines)
            samples.append(s)
            if len(samples) % max(1, int(60 / a.sample)) == 1:
                print("t=%5.0fs rss=%6.1f MB cpu=%7.1fs lines=%d" % (s[0], s[1] / 1024, s[2],
                                                                     s[3]), flush=True)
            next_t += a.sample
            time.sleep(max(0.0, next_t - time.time()))
        if agent_p.poll() is None:  # the last minute's closing sample
            lines = json.loads(http(f"http://127.0.0.1:{feed_port}/qlfeed/stats"))["lines"]
            samples.append((time.time() - t0, rss_kb(pid), cpu_seconds(pid), lines))

        status = None
        if agent_p.poll() is None:
            agent_p.send_signal(signal.SIGTERM)
            t_stop = time.time()
            try:
                status = agent_p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent_p.kill()
                status = "killed after 30 s"
            stop_s = time.time() - t_stop
        else:
            status, stop_s = agent_p.returncode, 0.0
    finally:
        for pr in procs:
            if pr.poll() is None:
                pr.terminate()
        for pr in procs:
            try:
                pr.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pr.kill()

    with open(os.path.join(a.out, "samples.csv"), "w") as f:
        f.write("seconds,rss_kb,cpu_seconds,lines_sent\n")
        for s in samples:
            f.write("%.1f,%d,%.2f,%d\n" % s)
    # One row a minute: the resident size at the minute's end, CPU and lines over the minute.
    per_min = int(round(60 / a.sample))
    rows = []
    for i in range(per_min, len(samples), per_min):
        s0, s1 = samples[i - per_min], samples[i]
        dt = s1[0] - s0[0]
        rows.append((round(s1[0] / 60), s1[1] / 1024, 100 * (s1[2] - s0[2]) / dt,
                     (s1[3] - s0[3]) / dt))
    minutes_csv = os.path.join(a.out, "minutes.csv")
    with open(minutes_csv, "w") as f:
        f.write("minute,rss_mb,cpu_percent,lines_per_second\n")
        for r in rows:
            f.write("%d,%.1f,%.1f,%.0f\n" % r)
    after10 = [r[1] for r in rows if r[0] > 10]
    summary = [f"agent exit status after SIGTERM: {status} ({stop_s:.1f} s)",
               f"minutes sampled: {len(rows)}"]
    if rows:
        summary.append("mean CPU: %.1f%% of one core; mean lines/s: %.0f" % (
            sum(r[2] for r in rows) / len(rows), sum(r[3] for r in rows) / len(rows)))
    if after10:
        summary.append("resident MB after minute 10: min %.1f, max %.1f, spread %.1f; "
                       "first %.1f, last %.1f" % (min(after10), max(after10),
                                                  max(after10) - min(after10), after10[0],
                                                  after10[-1]))
    try:
        with open(os.path.join(work, "families.csv"), errors="replace") as f:
            summary.append("query families first seen by the agent: %d" % sum(1 for _ in f))
    except OSError as e:
        summary.append("no query log: %s" % e)
    with open(os.path.join(a.out, "summary.txt"), "w") as f:
        f.write("\n".join(summary) + "\n")
    print("\n".join(summary))
    shutil.copy(os.path.join(work, "agent.log"), os.path.join(a.out, "agent.log"))
    if rows:
        plot(a.out, minutes_csv)


if __name__ == "__main__":
    main()
