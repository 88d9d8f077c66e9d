#!/usr/bin/env python3
"""Writes a program's manual page (gzipped roff) from what the program prints for --help.

Usage: help2man.py PROGRAM OUTPUT.1.gz

Runs PROGRAM --help with an empty environment (so that nothing of the build machine's settings
shows in the page) and turns its text into a page: the agent's option list (lines
"  -name="default"   text") becomes one entry per option; other programs' help text is kept as
it is printed. The pages of the two installed programs add what --help does not say: files,
exit statuses and the service.
"""
import gzip
import os
import re
import subprocess
import sys

PAGES = {
    "nv-vitess-metrics": {
        "summary": "monitoring agent for a Vitess vtgate or vttablet",
        "synopsis": r"\fBnv-vitess-metrics\fR [\fB\-\-option\fR=\fIvalue\fR ...]",
        "description": [
            "One instance runs beside one vtgate or vttablet, reads its HTTP status endpoint "
            "(option \\fB\\-\\-binding\\-http\\fR) and streams server metrics, query analytics "
            "and explain plans to the local aggregator (nv-aggregator) and to the backend API.",
            "Every option can also be given as an \\fBNV_\\fR environment variable (upper "
            "case, \\- written as _), in a JSON configuration file (an object of option name "
            "to value) or in the parameter store; the command line wins over the environment, "
            "the environment over the files, the first file over later ones.",
            "The agent exits with status 0 after a significant change (the monitored server "
            "restarted) or when it loses the server's query log, and relies on its service "
            "manager to start it again; the packaged systemd unit restarts it whenever it "
            "exits.",
        ],
        "extra": [
            ("FILES", [
                ("/etc/norvane/nv-vitess-metrics.conf, /etc/norvane/global.conf",
                 "JSON configuration files read by default."),
                ("/var/log/norvane/nv-vitess-metrics_\\fIHOSTID\\fR.log",
                 "The log (with \\fB\\-\\-log\\-type\\fR=file), rotated by size."),
                ("/var/lock/norvane/nv-vitess-metrics_\\fIHOSTID\\fR",
                 "The single-instance lock."),
                ("/var/run/norvane", "The run directory shared by the agents; the "
                 "aggregator's socket is below it."),
                ("/lib/systemd/system/nv-vitess-metrics.service", "The service unit."),
            ]),
            ("EXIT STATUS", [
                ("0", "Orderly shutdown after SIGHUP, SIGINT or SIGTERM, a significant change, "
                 "or \\fB\\-\\-help\\fR and \\fB\\-\\-version\\fR."),
                ("1", "Fatal error: a bad option value, the log cannot be opened."),
                ("2", "A task kept failing; or the server cannot be reached while the "
                 "configuration is not fetched from the API."),
                ("3", "\\fB\\-\\-api\\-token\\fR missing."),
                ("4", "Network set-up failed (proxy or certificates)."),
                ("5", "Another instance with the same host id is running."),
                ("7", "The configuration could not be fetched from the API."),
                ("125", "An internal error in the start-up task."),
            ]),
        ],
    },
    "nv-digest": {
        "summary": "print the digest and family id of SQL statements",
        "synopsis": r"\fBnv-digest\fR [\fIoptions\fR] [\fIfile\fR ...]",
        "description": [],
        "extra": [],
    },
}


def esc(text):
    """Roff-escapes running text."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def agent_options(lines):
    """The entries of a help text of the agent's form, or None when it is not of that form."""
    entries = []
    for line in lines:
        if re.match(r"^\s+Flag\s+Current value", line):
            break  # the table of current values reflects the environment: left out
        m = re.match(r'^  -([a-z0-9-]+)=("[^"]*")\s*(.*)$', line)
        if m:
            entries.append([m.group(1), m.group(2), m.group(3).strip()])
        elif entries and line.startswith("      ") and line.strip():
            entries[-1][2] = (entries[-1][2] + " " + line.strip()).strip()
    return entries or None


def page(name, version, help_text):
    info = PAGES.get(name, {"summary": name, "synopsis": "\\fB%s\\fR" % name,
                            "description": [], "extra": []})
    out = ['.TH %s 1 "" "%s %s" "User Commands"' % (name.upper(), name, version),
           ".SH NAME", "%s \\- %s" % (name, esc(info["summary"])),
           ".SH SYNOPSIS", info["synopsis"], ".SH DESCRIPTION"]
    for para in info["description"]:
        out += [para, ".PP"]
    lines = help_text.splitlines()
    entries = agent_options(lines)
    if entries:
        out.append(".SH OPTIONS")
        for opt, default, text in entries:
            out += [".TP", "\\fB\\-\\-%s\\fR=\\fI%s\\fR" % (esc(opt), esc(default)), esc(text)]
    else:
        out += [".nf"] + [esc(line) for line in lines] + [".fi"]
    for title, items in info["extra"]:
        out.append(".SH " + title)
        for term, text in items:
            out += [".TP", "\\fB%s\\fR" % term, text]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    prog, output = sys.argv[1], sys.argv[2]
    name = os.path.basename(prog)
    run = lambda *args: subprocess.run([prog, *args], env={}, capture_output=True, text=True,
                                       timeout=30)
    r = run("--help")
    if r.returncode != 0 or not (r.stdout or r.stderr).strip():
        sys.exit("%s --help failed (status %d): %s" % (prog, r.returncode, r.stderr))
    help_text = r.stdout or r.stderr
    version = ""
    if name == "nv-vitess-metrics":
        v = run("--version")
        m = re.search(r"version (\S+)", v.stdout + v.stderr)
        version = m.group(1) if m else ""
    text = page(name, version, help_text)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    # mtime 0: the same help text gives the same bytes.
    with open(output, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0,
                                                   filename="") as f:
        f.write(text.encode())


if __name__ == "__main__":
    main()
