#!/usr/bin/env python3
"""A vtexplain stand-in for tests and the demo. It reads the flags, the VSchema and the schema
as strictly as the vtexplain of the release it plays, and prints a JSON plan list for the
statements it knows (SELECT ... FROM, UPDATE, DELETE, INSERT ... SELECT on the tables of the
schema).

Strictness by release:
  - up to v14 flags take one or two dashes; from v15 on one dash is refused;
  - a vindex type that is not a known vindex type is refused ("vindexType ... not found");
  - up to v18 a member the VSchema format does not know is refused (for example the "owned"
    lists the server publishes); from v19 on such members are ignored;
  - a lookup vindex without its table, from and to parameters cannot be created;
  - a column vindex must name a vindex of its keyspace.
Errors are written as "ERROR: <message>" on standard output with exit status 1.

Installed as "vtexplain" in a directory (a link or a copy); the release and the mode come from
standin.json in that directory (see cluster.read_control) or NV_STANDIN_RELEASE and
NV_STANDIN_VTEXPLAIN. Modes: "hang" (starts a child, writes both process ids to
vtexplain.pids and never ends), "fail" (exit 1), "object" (prints a JSON object instead of a
list), "flood" (prints 64 MiB). Each run appends its arguments as one JSON line to
vtexplain.calls in that directory.
"""

import json
import os
import re
import subprocess
import sys
import time

TOOLS_DIR = os.path.dirname(os.path.abspath(sys.argv[0]))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                                "vitess_standin"))
import cluster  # noqa: E402

FLAGS = {"sql", "sql-file", "schema", "schema-file", "vschema", "vschema-file", "ks-shard-map",
         "ks-shard-map-file", "shards", "execution-mode", "replication-mode", "normalize",
         "output-mode", "dbname", "planner-version"}
BOOL_FLAGS = {"normalize"}

VINDEX_TYPES = {"hash", "binary", "binary_md5", "unicode_loose_md5", "unicode_loose_xxhash",
                "xxhash", "numeric", "numeric_static_map", "reverse_bits", "null",
                "region_experimental", "region_json", "cfc", "lookup", "lookup_hash",
                "lookup_unique", "lookup_hash_unique", "lookup_unicodeloosemd5_hash",
                "lookup_unicodeloosemd5_hash_unique", "consistent_lookup",
                "consistent_lookup_unique"}
KEYSPACE_MEMBERS = {"sharded", "vindexes", "tables", "require_explicit_routing",
                    "requireExplicitRouting", "foreign_key_mode", "foreignKeyMode"}
TABLE_MEMBERS = {"type", "column_vindexes", "columnVindexes", "auto_increment", "autoIncrement",
                 "columns", "pinned", "column_list_authoritative", "columnListAuthoritative",
                 "source"}
COLUMN_VINDEX_MEMBERS = {"column", "name", "columns"}
VINDEX_MEMBERS = {"type", "params", "owner"}
AUTO_INCREMENT_MEMBERS = {"column", "sequence"}
COLUMN_MEMBERS = {"name", "type"}


class Refused(Exception):
    pass


def error(msg):
    print("ERROR: " + msg)
    sys.exit(1)


def parse_flags(args, release):
    m = cluster.major(release)
    values = {}
    i = 0
    while i < len(args):
        word = args[i]
        if not word.startswith("-") or word in ("-", "--"):
            error("unexpected argument %s" % word)
        if word.startswith("--"):
            body = word[2:]
        elif m >= 15:
            sys.stderr.write("unknown shorthand flag: '%s' in %s\n" % (word[1:2], word))
            sys.exit(1)
        else:
            body = word[1:]
        name, value = (body.split("=", 1) + [None])[:2]
        if name not in FLAGS or (name == "planner-version" and m < 12):
            sys.stderr.write("flag provided but not defined: -%s\n" % name)
            sys.exit(2)
        if value is None:
            if name in BOOL_FLAGS:
                value = "true"
            else:
                if i + 1 >= len(args):
                    sys.stderr.write("flag needs an argument: -%s\n" % name)
                    sys.exit(2)
                i += 1
                value = args[i]
        values[name] = value
        i += 1
    return values


def check_members(obj, known, where, strict):
    if not isinstance(obj, dict):
        raise Refused("%s: not an object" % where)
    if strict:
        for k in obj:
            if k not in known:
                raise Refused('unknown field "%s" in %s' % (k, where))


def load_vschema(text, release):
    strict = cluster.major(release) < 19
    try:
        keyspaces = json.loads(text)
    except ValueError as e:
        raise Refused("invalid vschema JSON: %s" % e)
    if not isinstance(keyspaces, dict):
        raise Refused("vschema: not an object")
    out = {}
    for ks_name, ks in keyspaces.items():
        check_members(ks, KEYSPACE_MEMBERS, "vschema.Keyspace", strict)
        vindexes = ks.get("vindexes") or {}
        for vname, v in vindexes.items():
            check_members(v, VINDEX_MEMBERS, "vschema.Vindex", strict)
            vtype = v.get("type", "")
            if vtype not in VINDEX_TYPES:
                raise Refused('vindexType "%s" not found' % vtype)
            if vtype.startswith("lookup") or vtype.startswith("consistent_lookup"):
                params = v.get("params") or {}
                for p in ("table", "from", "to"):
                    if not params.get(p):
                        raise Refused("lookup vindex %s: missing %s parameter" % (vname, p))
        tables = {}
        for tname, t in (ks.get("tables") or {}).items():
            check_members(t, TABLE_MEMBERS, "vschema.Table", strict)
            cvs = t.get("column_vindexes", t.get("columnVindexes")) or []
            cols = []
            for cv in cvs:
                check_members(cv, COLUMN_VINDEX_MEMBERS, "vschema.ColumnVindex", strict)
                if cv.get("name") not in vindexes:
                    raise Refused("vindex %s not found for table %s" % (cv.get("name"), tname))
                col = cv.get("column") or (cv.get("columns") or [None])[0]
                cols.append((col, cv["name"], vindexes[cv["name"]]["type"]))
            ai = t.get("auto_increment", t.get("autoIncrement"))
            if ai is not None:
                check_members(ai, AUTO_INCREMENT_MEMBERS, "vschema.AutoIncrement", strict)
                if not isinstance(ai.get("sequence", ""), str):
                    raise Refused("vschema.AutoIncrement.sequence: not a string")
            for c in t.get("columns") or []:
                check_members(c, COLUMN_MEMBERS, "vschema.Column", strict)
            if ks.get("sharded") and not cols and t.get("type") not in ("reference", "sequence"):
                raise Refused("missing primary col vindex for table: %s" % tname)
            tables[tname] = cols
        out[ks_name] = {"sharded": bool(ks.get("sharded")), "tables": tables}
    return out


def schema_tables(text):
    names = re.findall(r"create\s+table\s+(?:if\s+not\s+exists\s+)?`?(\w+)`?", text, re.I)
    if not names:
        raise Refused("no CREATE TABLE statement in the schema")
    return set(names)


def find_table(name, keyspaces):
    for ks, info in keyspaces.items():
        if name in info["tables"]:
            return ks, info
    raise Refused("table %s not found" % name)


STATEMENT = [
    ("SELECT", re.compile(r"^\s*select\s.+?\sfrom\s+`?(\w+)`?(.*)$", re.I | re.S)),
    ("UPDATE", re.compile(r"^\s*update\s+`?(\w+)`?(.*)$", re.I | re.S)),
    ("DELETE", re.compile(r"^\s*delete\s+from\s+`?(\w+)`?(.*)$", re.I | re.S)),
    ("INSERT", re.compile(r"^\s*insert\s+into\s+`?(\w+)`?.*?\sselect\s.+?\sfrom\s+`?\w+`?(.*)$",
                          re.I | re.S)),
]


def plan(sql, keyspaces, schema):
    for query_type, pattern in STATEMENT:
        m = pattern.match(sql)
        if m:
            break
    else:
        raise Refused("unsupported: %s" % sql.split(None, 1)[0] if sql.split() else "empty")
    table, rest = m.group(1), m.group(2)
    if table not in schema:
        raise Refused("table %s not found in the schema" % table)
    ks, info = find_table(table, keyspaces)
    variant, vindex, shards = "Unsharded", None, ["%s/-" % ks]
    if info["sharded"]:
        variant, shards = "Scatter", ["%s/-80" % ks, "%s/80-" % ks]
        for col, vname, vtype in info["tables"][table]:
            if col and re.search(r"\b%s\s*=\s*\S" % re.escape(col), rest, re.I):
                unique = not vtype.startswith("lookup") or vtype.endswith("unique")
                variant, vindex, shards = ("EqualUnique" if unique else "Equal"), vname, \
                    ["%s/-80" % ks]
                break
    instructions = {"OperatorType": "Route", "Variant": query_type.capitalize() + variant,
                    "Keyspace": {"Name": ks, "Sharded": info["sharded"]}, "Query": sql,
                    "Table": table}
    if vindex:
        instructions["Vindex"] = vindex
        instructions["Values"] = [1]
    return {"SQL": sql,
            "Plans": [{"QueryType": query_type, "Original": sql, "Instructions": instructions,
                       "ExecCount": 1, "ShardQueries": len(shards)}],
            "TabletActions": {s: {"TabletQueries": [{"Time": 1, "SQL": sql, "BindVars": {}}],
                                  "MysqlQueries": [{"Time": 1, "SQL": sql}]} for s in shards}}


def main():
    control = cluster.read_control(TOOLS_DIR)
    release, mode = control["release"], control.get("vtexplain", "normal")
    args = sys.argv[1:]
    try:
        with open(os.path.join(TOOLS_DIR, "vtexplain.calls"), "a") as f:
            f.write(json.dumps(args) + "\n")
    except OSError:
        pass
    if mode == "hang":
        child = subprocess.Popen(["sleep", "600"])
        path = os.path.join(TOOLS_DIR, "vtexplain.pids")
        with open(path + ".tmp", "w") as f:
            f.write("%d %d\n" % (os.getpid(), child.pid))
        os.replace(path + ".tmp", path)
        time.sleep(600)
    if mode == "fail":
        error("stand-in told to fail")
    if mode == "flood":
        chunk = "x" * (1 << 20)
        for _ in range(64):
            sys.stdout.write(chunk)
        sys.exit(0)
    flags = parse_flags(args, release)
    if not flags.get("sql") and not flags.get("sql-file"):
        error("action requires one of sql or sql-file")
    if not flags.get("schema") and not flags.get("schema-file"):
        error("action requires one of schema or schema-file")
    if not flags.get("vschema") and not flags.get("vschema-file"):
        error("action requires one of vschema or vschema-file")
    try:
        keyspaces = load_vschema(flags["vschema"], release)
        schema = schema_tables(flags["schema"])
        statements = [s.strip() for s in flags["sql"].split(";") if s.strip()]
        plans = [plan(s, keyspaces, schema) for s in statements]
    except Refused as e:
        error(str(e))
    if mode == "object":
        print(json.dumps(plans[0] if plans else {}, indent=4))
        return
    print(json.dumps(plans, indent=4))


if __name__ == "__main__":
    main()
