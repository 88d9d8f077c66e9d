"""The small Vitess cluster the stand-ins share, as each release shows it.

Two keyspaces: "commerce" (unsharded: product, inventory, the lookup table of the customers'
e-mail addresses and the customer id sequence) and "customer" (sharded on customer_id with
hash; customer also has an owned unique lookup vindex on email, corder an owned non-unique
lookup vindex on product_id). Three primary tablets (commerce/0, customer/-80,
customer/80-), a replica and an rdonly tablet, in the cells zone1 and zone2.

Used by vitess_standin.py (/debug/vschema, the server's command line and its tools directory)
and by the vtctl and vtexplain stand-ins (tools/vtctl_standin, tools/vtexplain_standin).
"""

import json
import os

RELEASES = ["v4", "v9", "v11", "v15", "v19", "v23"]

CELLS = ["zone1", "zone2"]
TOPO = {"topo_implementation": "etcd2", "topo_global_server_address": "localhost:2379",
        "topo_global_root": "/vitess/global"}

# alias, keyspace, shard, type (as the older releases name it), port
TABLETS = [
    ("zone1-0000000100", "commerce", "0", "master", 100),
    ("zone1-0000000101", "commerce", "0", "replica", 101),
    ("zone1-0000000200", "customer", "-80", "master", 200),
    ("zone2-0000000201", "customer", "-80", "rdonly", 201),
    ("zone1-0000000300", "customer", "80-", "master", 300),
]

# table -> (keyspace, columns with their MySQL types, primary key)
TABLES = {
    "product": ("commerce", [("sku", "varbinary(128)"), ("description", "varbinary(128)"),
                             ("price", "bigint")], "sku"),
    "inventory": ("commerce", [("sku", "varbinary(128)"), ("count", "bigint")], "sku"),
    "customer_email_lookup": ("commerce", [("email", "varbinary(128)"),
                                           ("keyspace_id", "varbinary(128)")], "email"),
    "corder_product_lookup": ("commerce", [("product_id", "bigint"),
                                           ("keyspace_id", "varbinary(128)")], "product_id"),
    "customer_seq": ("commerce", [("id", "bigint"), ("next_id", "bigint"), ("cache", "bigint")],
                     "id"),
    "customer": ("customer", [("customer_id", "bigint"), ("email", "varbinary(128)"),
                              ("name", "varbinary(128)")], "customer_id"),
    "corder": ("customer", [("order_id", "bigint"), ("customer_id", "bigint"),
                            ("product_id", "bigint"), ("price", "bigint")], "order_id"),
    "shipment": ("customer", [("shipment_id", "bigint"), ("customer_id", "bigint"),
                              ("order_id", "bigint")], "shipment_id"),
    "payment": ("customer", [("payment_id", "bigint"), ("customer_id", "bigint"),
                             ("amount", "bigint")], "payment_id"),
}

# The customer keyspace's vindexes as the operator wrote them (the server publishes none of
# this: every vindex is written as {}).
VINDEXES = {
    "hash": {"type": "hash"},
    "customer_email_idx": {"type": "lookup_hash_unique", "owner": "customer",
                           "params": {"table": "commerce.customer_email_lookup", "from": "email",
                                      "to": "keyspace_id"}},
    "corder_product_idx": {"type": "lookup_hash", "owner": "corder",
                           "params": {"table": "commerce.corder_product_lookup",
                                      "from": "product_id", "to": "keyspace_id"}},
}
# table -> [(column, vindex)], primary vindex first
COLUMN_VINDEXES = {
    "customer": [("customer_id", "hash"), ("email", "customer_email_idx")],
    "corder": [("customer_id", "hash"), ("product_id", "corder_product_idx")],
    "shipment": [("customer_id", "hash")],
    "payment": [("customer_id", "hash")],
}


def major(release):
    return int(release.lstrip("v"))


def tablet_type(kind, release):
    """The tablet type as the release writes it: "primary" from v12 on."""
    return "primary" if kind == "master" and major(release) >= 12 else kind


def create_table(name):
    _, cols, pk = TABLES[name]
    body = ",\n".join("  `%s` %s NOT NULL" % (c, t) for c, t in cols)
    return ("CREATE TABLE `%s` (\n%s,\n  PRIMARY KEY (`%s`)\n) ENGINE=InnoDB DEFAULT "
            "CHARSET=utf8mb4" % (name, body, pk))


def vschema_document(release):
    """/debug/vschema as the server of the release writes it."""
    m = major(release)
    keyspaces = {}
    for ks in ("commerce", "customer"):
        sharded = ks == "customer"
        tables = {}
        for t, (tks, _, _) in TABLES.items():
            if tks != ks:
                continue
            table = {"name": t}
            if t == "customer_seq":
                table["type"] = "sequence"
            entries, owned = [], []
            for col, vname in COLUMN_VINDEXES.get(t, []):
                v = VINDEXES[vname]
                e = {"columns": [col], "type": v["type"], "name": vname}
                if v.get("owner") == t:
                    e["owned"] = True
                e["vindex"] = {}
                entries.append(e)
                if e.get("owned"):
                    owned.append(e)
            if entries:
                table["column_vindexes"] = entries
                table["ordered"] = entries
            if owned:
                table["owned"] = owned
            if t == "customer":
                table["auto_increment"] = {"column": "customer_id", "sequence": {
                    "type": "sequence", "name": "customer_seq"}}
            tables[t] = table
        tables["dual"] = {"type": "reference", "name": "dual"}
        keyspace = {"sharded": sharded, "tables": tables}
        if sharded:
            keyspace["vindexes"] = {name: {} for name in VINDEXES}
        if m >= 16:
            keyspace["foreignKeyMode"] = "unmanaged"
        keyspaces[ks] = keyspace
    return {"routing_rules": {}, "keyspaces": keyspaces}


def vschema_json(release):
    return json.dumps(vschema_document(release), indent=1)


def flag_spelling(word, release):
    """A command-line word as the operators of the release write it: one dash up to v14, two
    from v15 on, hyphenated names on v23."""
    if not word.startswith("-") or len(word) < 2 or word[1].isdigit():
        return word
    name = word.lstrip("-")
    m = major(release)
    if m >= 23:
        return "--" + name.replace("_", "-")
    if m >= 15:
        return "--" + name
    return word


class Config:
    release = "v4"
    tools_dir = None


def configure(release, tools_dir=None):
    Config.release = release
    Config.tools_dir = tools_dir
    if tools_dir:
        setup_tools_dir(tools_dir, release)


def server_cmdline(kind, words):
    """The server's command line for the configured release and tools directory."""
    program = words[0]
    if Config.tools_dir:
        program = os.path.join(os.path.abspath(Config.tools_dir), kind)
    return [program] + [flag_spelling(w, Config.release) for w in words[1:]]


def setup_tools_dir(tools_dir, release, vtexplain_mode=None):
    """A directory as an installation has it: the server's program beside vtctl and
    vtexplain (links to the stand-ins), and the release the tools play."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    os.makedirs(tools_dir, exist_ok=True)
    links = {"vtexplain": os.path.join(root, "vtexplain_standin", "vtexplain_standin.py"),
             "vtctl": os.path.join(root, "vtctl_standin", "vtctl_standin.py"),
             "vtgate": os.path.join(here, "vitess_standin.py"),
             "vttablet": os.path.join(here, "vitess_standin.py")}
    for name, target in links.items():
        path = os.path.join(tools_dir, name)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
    control = {"release": release}
    if vtexplain_mode:
        control["vtexplain"] = vtexplain_mode
    write_control(tools_dir, control)


def write_control(tools_dir, control):
    path = os.path.join(tools_dir, "standin.json")
    with open(path + ".tmp", "w") as f:
        json.dump(control, f)
    os.replace(path + ".tmp", path)


def read_control(tools_dir):
    """The tools' settings: release and vtexplain mode from standin.json beside them, the
    environment (NV_STANDIN_RELEASE, NV_STANDIN_VTEXPLAIN) taking precedence."""
    control = {}
    try:
        with open(os.path.join(tools_dir, "standin.json")) as f:
            control = json.load(f)
    except (OSError, ValueError):
        pass
    if os.environ.get("NV_STANDIN_RELEASE"):
        control["release"] = os.environ["NV_STANDIN_RELEASE"]
    if os.environ.get("NV_STANDIN_VTEXPLAIN"):
        control["vtexplain"] = os.environ["NV_STANDIN_VTEXPLAIN"]
    control.setdefault("release", "v4")
    return control
