#!/usr/bin/env python3
"""A vtctl stand-in for tests and the demo: answers GetCellInfoNames, ListAllTablets and
GetSchema from the fixture cluster of tools/vitess_standin/cluster.py, in the output forms of
the release it plays, and is as strict about flags as that release's vtctl.

Installed as "vtctl" in a directory (a link or a copy); the release comes from standin.json in
that directory (see cluster.read_control) or NV_STANDIN_RELEASE. Each run appends its arguments
as one JSON line to vtctl.calls in that directory.

  vtctl -topo_implementation etcd2 -topo_global_server_address localhost:2379 \
        -topo_global_root /vitess/global GetCellInfoNames
"""

import json
import os
import sys

TOOLS_DIR = os.path.dirname(os.path.abspath(sys.argv[0]))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                                "vitess_standin"))
import cluster  # noqa: E402


def fail(msg, status=1):
    sys.stderr.write(msg + "\n")
    sys.exit(status)


def parse_flags(args, release):
    """The flags before the command: name -> value, and the rest."""
    m = cluster.major(release)
    flags = {}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        word = args[i]
        if word.startswith("--"):
            body = word[2:]
        else:
            if m >= 15:
                # Flags are parsed by pflag: one dash introduces shorthand letters.
                fail("unknown shorthand flag: '%s' in %s" % (word[1:2], word))
            body = word[1:]
        if "=" in body:
            name, value = body.split("=", 1)
        else:
            if i + 1 >= len(args):
                fail("flag needs an argument: %s" % word, 2)
            name, value = body, args[i + 1]
            i += 1
        i += 1
        if "-" in name:
            if m < 23:
                fail("unknown flag: %s" % word, 2)
            name = name.replace("-", "_")
        elif m >= 23 and name in cluster.TOPO:
            sys.stderr.write("Flag --%s has been deprecated, use --%s instead\n"
                             % (name, name.replace("_", "-")))
        flags[name] = value
    return flags, args[i:]


def awk_line(tablet, release):
    alias, ks, shard, kind, port = tablet
    fields = [alias, ks, shard, cluster.tablet_type(kind, release),
              "vt-%d:15%03d" % (port, port), "vt-%d:3306" % port, "[]"]
    if cluster.major(release) > 4:
        fields.append("2021-03-01T10:00:00Z" if kind == "master" else "<null>")
    return " ".join(fields)


def get_schema(alias, release):
    tablet = next((t for t in cluster.TABLETS if t[0] == alias), None)
    if tablet is None:
        fail("E1215 10:00:00.000000 vtctl.go:120] action failed: GetSchema "
             "node doesn't exist: /vitess/global/tablets/%s/Tablet" % alias, 255)
    ks = tablet[1]
    defs = []
    for name, (tks, cols, pk) in sorted(cluster.TABLES.items()):
        if tks != ks:
            continue
        defs.append({"name": name, "schema": cluster.create_table(name),
                     "columns": [c for c, _ in cols], "primary_key_columns": [pk],
                     "type": "BASE TABLE", "data_length": "16384", "row_count": "0",
                     "fields": [{"name": c, "type": 265} for c, _ in cols]})
    doc = {"database_schema": "CREATE DATABASE /*!32312 IF NOT EXISTS*/ {{.DatabaseName}} "
                              "/*!40100 DEFAULT CHARACTER SET utf8mb4 */",
           "table_definitions": defs}
    if cluster.major(release) < 19:
        doc["version"] = "f2b6d2c1e6e0e7a5b3b1d0a7c6c5e4f3"
    return json.dumps(doc, indent=2)


def main():
    control = cluster.read_control(TOOLS_DIR)
    release = control["release"]
    args = sys.argv[1:]
    try:
        with open(os.path.join(TOOLS_DIR, "vtctl.calls"), "a") as f:
            f.write(json.dumps(args) + "\n")
    except OSError:
        pass
    if cluster.major(release) >= 19:
        sys.stderr.write("WARNING: vtctl should only be used for VDiff v1 workflows. "
                         "Please use VDiff v2 and consider using vtctldclient for all other "
                         "commands.\n")
    flags, rest = parse_flags(args, release)
    for name, value in cluster.TOPO.items():
        if flags.get(name) != value:
            fail("F1215 10:00:00.000000 vtctl.go:93] Failed to open topo server "
                 "(%s,%s,%s): topo flag %s missing or wrong" % (
                     flags.get("topo_implementation"), flags.get("topo_global_server_address"),
                     flags.get("topo_global_root"), name), 1)
    if not rest:
        fail("no command was specified", 1)
    command, params = rest[0], rest[1:]
    if command == "GetCellInfoNames":
        sys.stdout.write("\n".join(cluster.CELLS) + "\n")
    elif command == "ListAllTablets":
        cells = params[0].split(",") if params and params[0] else cluster.CELLS
        for t in cluster.TABLETS:
            if t[0].split("-")[0] in cells:
                print(awk_line(t, release))
    elif command == "GetSchema":
        if len(params) != 1:
            fail("action failed: GetSchema the <tablet alias> argument is required", 255)
        print(get_schema(params[0], release))
    else:
        fail("unknown command: %s" % command, 1)


if __name__ == "__main__":
    main()
