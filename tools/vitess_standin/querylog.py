"""Query-log lines as a vtgate or vttablet writes them to /debug/querylog.

The line layouts follow the releases' writers: tab-separated fields, the action name first, the
times in local time with six decimals, the statement text Go-quoted, the bind variables printed
as a Go map of protobuf messages. Three layouts are known:

  v4   (default) vtgate: 17 values and an empty last field (18 fields, "\\t\\n" at the end):
         action, remote address, user, 'immediate caller', 'effective caller', start, end,
         total s, plan s, execute s, commit s, statement type, "sql", bind variables,
         shard queries, rows affected, "error", ""
       vttablet: 19 values and an empty last field (20 fields):
         action, call info (address:port:/service(gRPC)), user, 'immediate caller',
         'effective caller', start, end, total s, plan type, "sql", bind variables, queries,
         "rewritten sql", query sources, mysql s, conn wait s, rows affected, response size,
         "error", ""
       bind variables: map[vtg1:type:INT64 value:"5"  vtg2:type:VARBINARY value:"7 bytes" ]
  v9   vtgate adds "keyspace", "table", "MASTER" before the empty last field (21 fields);
       vttablet as v4 with the newer plan-type names.
  v11  as v9, and vttablet gains the transaction id before the response size (21 fields); bind
       variables lose the trailing space and the double separators:
       map[vtg1:type:INT64 value:"5" vtg2:type:VARBINARY value:"7 bytes"]
  v15  vtgate: after "keyspace", "table", "PRIMARY" come "session uuid", cached plan (true or
       false), the tables used as a JSON list and "active keyspace"; the line ends with the
       last value and its line feed, no tab (24 fields). vttablet as v11. Masked strings,
       tuples and decimals are VARCHAR (v13 on), and this build prints an extra space
       between a bind variable's fields: map[vtg1:type:INT64  value:"5" vtg2:...]
  v19  vtgate: keyspace and table dropped: "PRIMARY", "session uuid", cached plan, tables
       used, "active keyspace" (22 fields, no trailing tab). vttablet as v11. Bind
       variables as v11 (one space), with VARCHAR masks.
  v23  vtgate as v19 plus mirror source and target seconds, "mirror error" and "emit
       reason" (26 fields, no trailing tab); vttablet as v11 plus "emit reason" before the
       empty last field (22 fields). Bind variables are JSON, keys sorted:
       {"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"type": "VARCHAR", "value": "0 bytes"}}
       (a masked value is the number of its tuple values and " bytes", so "0 bytes" for
       every string and decimal).

Vitess' own unit tests expect the lines in VITESS_TEST_LINES; with vitess_test_lines=True a
stream of a release that has one begins with it, its method "test" written as "Execute" so
that it is read as an executed statement (its end time is in 2017, before every other line).

Without "full" (the plain /debug/querylog), string and tuple values are masked as the server
masks them ("<n> bytes", "<n> items"); with full=True the values are printed. The releases
print each value in protobuf quotes (value:"5"); with bare=True they are printed without
(value:5), a simpler form some tools assume.

A generator is deterministic for a given seed: the same seed gives the same statements,
durations, errors and malformed lines in the same order; only the time stamps follow the clock.
"""

import hashlib
import json
import math
import random
import time

TABLES = ["customer", "corder", "product", "inventory", "shipment", "payment"]

# Error texts as a vtgate reports them; a vttablet reports the part after "vttablet: ".
ERR_DUPLICATE = ("target: commerce.0.master: vttablet: Duplicate entry '%d' for key 'PRIMARY' "
                 "(errno 1062) (sqlstate 23000) (CallerID: app): Sql: \"insert into customer"
                 "(email, name) values (:vtg1, :vtg2)\", BindVars: {}")
ERR_DEADLINE = ("target: commerce.0.master: vttablet: rpc error: code = DeadlineExceeded "
                "desc = context deadline exceeded")
ERR_LOCKWAIT = ("target: commerce.0.master: vttablet: rpc error: code = Aborted desc = Lock wait "
                "timeout exceeded; try restarting transaction (errno 1205) (sqlstate HY000) "
                "(CallerID: app)")
ERR_UNSUPPORTED = "unsupported: cross-shard correlated subquery"
ERR_UNSUPPORTED_TABLET = ("vttablet: rpc error: code = InvalidArgument desc = unsupported: "
                          "cannot identify primary key of statement (CallerID: app)")
ERR_SYNTAX = "syntax error at position 6 near 'selct'"

# Plan types of a vttablet: (names up to v8, names from v9 on).
PLAN = {
    "select": ("PASS_SELECT", "Select"), "lock": ("SELECT_LOCK", "SelectLock"),
    "insert": ("INSERT_PK", "Insert"), "upsert": ("UPSERT_PK", "Insert"),
    "update": ("DML_PK", "Update"), "delete": ("DML_PK", "Delete"),
    "dml": ("PASS_DML", "Update"), "other": ("OTHER_READ", "OtherRead"),
    "stream": ("SELECT_STREAM", "SelectStream"),
}


def _int(lo, hi):
    return lambda r: ("INT64", r.randint(lo, hi))


def _str(fmt, lo=1, hi=99999):
    return lambda r: ("VARBINARY", fmt % r.randint(lo, hi))


def _choice(*words):
    return lambda r: ("VARBINARY", r.choice(words))


def _float(lo, hi):
    return lambda r: ("FLOAT64", round(r.uniform(lo, hi), 2))


def _tuple(lo, hi, n_lo=2, n_hi=6):
    return lambda r: ("TUPLE", [r.randint(lo, hi) for _ in range(r.randint(n_lo, n_hi))])


def _date():
    return lambda r: ("VARBINARY", "2026-%02d-%02d" % (r.randint(1, 12), r.randint(1, 28)))


class Family:
    """One query family: a statement shape, how its values vary and how it behaves."""

    def __init__(self, stmt, sql, binds=(), plan="select", weight=1.0, median=0.0005, sigma=0.6,
                 rows=(0, 1), errors=(), user="app", shards=1, literal=None, stream=0.0,
                 keyspace="commerce", caller=None):
        self.stmt = stmt            # vtgate statement type
        self.sql = sql              # with :vtgN placeholders (or {} for a literal)
        self.binds = binds          # one value maker per placeholder, vtg1 first
        self.plan = plan            # vttablet plan type key
        self.weight = weight
        self.median = median        # seconds
        self.sigma = sigma          # spread of the log-normal duration
        self.rows = rows
        self.errors = errors        # (probability, vtgate text, vttablet text or None)
        self.user = user            # the MySQL user; may be empty on a router's line
        self.caller = user if caller is None else caller  # the effective caller id
        self.shards = shards
        self.literal = literal      # value maker for a statement logged with its literal
        self.stream = stream        # share of StreamExecute on a vttablet
        self.keyspace = keyspace
        self.table = next((t for t in TABLES if (" " + t) in sql), "dual")


def _families():
    dup = lambda p: (p, ERR_DUPLICATE, None)
    deadline = lambda p: (p, ERR_DEADLINE, None)
    lockwait = lambda p: (p, ERR_LOCKWAIT, None)
    F = Family
    return [
        F("SELECT", "select * from customer where customer_id = :vtg1", [_int(1, 200000)],
          weight=30, median=0.0004, rows=(0, 1)),
        F("SELECT", "select customer_id, email from customer where email = :vtg1",
          [_str("user%d@example.com")], weight=8, median=0.0009),
        F("INSERT", "insert into customer(email, `name`) values (:vtg1, :vtg2)",
          [_str("user%d@example.com"), _str("name %d")], plan="insert", weight=4, median=0.002,
          rows=(1, 1), errors=[dup(0.03)]),
        F("UPDATE", "update customer set last_login = now() where customer_id = :vtg1",
          [_int(1, 200000)], plan="update", weight=6, median=0.0015, rows=(0, 1)),
        F("SELECT", "/* app=signup,route=/account */ select count(*) from customer where "
          "created_at > :vtg1", [_date()], weight=1, median=0.08, sigma=0.8, rows=(1, 1),
          user="report", shards=4),
        F("SELECT", "select * from corder where customer_id = :vtg1 order by created_at desc "
          "limit :vtg2", [_int(1, 200000), _int(10, 50)], weight=12, median=0.0012, rows=(0, 20)),
        F("INSERT", "/* app=checkout,route=/cart */ insert into corder(customer_id, sku, price, "
          "qty) values (:vtg1, :vtg2, :vtg3, :vtg4)",
          [_int(1, 200000), _str("SKU-%d", 1, 5000), _float(1, 500), _int(1, 5)], plan="insert",
          weight=7, median=0.0025, rows=(1, 1), errors=[deadline(0.005)]),
        F("UPDATE", "update corder set `status` = :vtg1 where order_id = :vtg2",
          [_choice("paid", "shipped", "cancelled"), _int(1, 900000)], plan="update", weight=5,
          median=0.0018, rows=(0, 1), errors=[lockwait(0.01)]),
        F("SELECT", "select order_id, `status` from corder where order_id in ::vtg1",
          [_tuple(1, 900000)], weight=4, median=0.0015, rows=(0, 6), shards=2),
        F("DELETE", "delete from corder where `status` = :vtg1 and created_at < :vtg2",
          [_choice("cancelled", "expired"), _date()], plan="dml", weight=0.5, median=0.3,
          sigma=0.7, rows=(0, 500), user="batch", shards=4),
        F("SELECT", "select sum(price * qty) from corder where customer_id = :vtg1 "
          "/* app=checkout,route=/cart/total */", [_int(1, 200000)], weight=5, median=0.0011,
          rows=(1, 1)),
        F("SELECT", "select sku, description, price from product where sku = :vtg1",
          [_str("SKU-%d", 1, 5000)], weight=14, median=0.0003, rows=(0, 1)),
        F("SELECT", "select * from product where price between :vtg1 and :vtg2 order by price "
          "asc limit :vtg3", [_float(1, 50), _float(50, 500), _int(10, 100)], weight=3,
          median=0.012, rows=(0, 100), shards=2, stream=0.3),
        F("UPDATE", "update product set price = :vtg1 where sku = :vtg2",
          [_float(1, 500), _str("SKU-%d", 1, 5000)], plan="update", weight=1, median=0.002,
          rows=(0, 1)),
        F("SELECT", "select sku, description from product where description like :vtg1",
          [_choice("%red%", "%blue%", "%cotton%", "%steel%")], weight=1.5, median=0.05,
          sigma=0.9, rows=(0, 40), shards=2),
        F("SELECT", "select * from product where sku = {}", literal=_str("'SKU-%d'", 1, 5000),
          weight=2, median=0.0004, rows=(0, 1)),
        F("SELECT", "select qty from inventory where sku = :vtg1 for update",
          [_str("SKU-%d", 1, 5000)], plan="lock", weight=5, median=0.0008, rows=(1, 1),
          errors=[lockwait(0.01)]),
        F("UPDATE", "update inventory set qty = qty - :vtg1 where sku = :vtg2 and qty >= :vtg1",
          [_int(1, 5), _str("SKU-%d", 1, 5000)], plan="update", weight=5, median=0.0016,
          rows=(0, 1)),
        F("INSERT", "insert into inventory(sku, qty) values (:vtg1, :vtg2) on duplicate key "
          "update qty = qty + values(qty)", [_str("SKU-%d", 1, 5000), _int(1, 100)],
          plan="upsert", weight=1, median=0.003, rows=(1, 2)),
        F("SELECT", "select sku, qty from inventory where qty < :vtg1", [_int(1, 10)], weight=0.7,
          median=0.2, sigma=0.6, rows=(0, 300), user="report", shards=4, stream=0.5),
        F("DELETE", "delete from inventory where sku = {} and qty = 0",
          literal=_str("'SKU-%d'", 1, 5000), plan="delete", weight=0.5, median=0.002, rows=(0, 1)),
        F("INSERT", "insert into shipment(order_id, carrier, tracking) values (:vtg1, :vtg2, "
          ":vtg3)", [_int(1, 900000), _choice("ups", "dhl", "fedex"), _str("1Z%d", 1000000,
                                                                              9999999)],
          plan="insert", weight=3, median=0.0022, rows=(1, 1)),
        F("SELECT", "select * from shipment where order_id = :vtg1", [_int(1, 900000)],
          weight=6, median=0.0006, rows=(0, 2)),
        F("UPDATE", "update shipment set `status` = :vtg1, delivered_at = now() where "
          "shipment_id = :vtg2", [_choice("in_transit", "delivered"), _int(1, 900000)],
          plan="update", weight=2, median=0.0019, rows=(0, 1)),
        F("SELECT", "select carrier, count(*) from shipment where created_at >= :vtg1 group by "
          "carrier", [_date()], weight=0.3, median=0.8, sigma=0.5, rows=(3, 3), user="report",
          shards=4, stream=0.5),
        F("SELECT", "select count(*) from shipment where `status` = {}",
          literal=_choice("'pending'", "'lost'"), weight=0.5, median=0.12, rows=(1, 1),
          user="report", shards=4),
        F("INSERT", "/* app=checkout,route=/pay */ insert into payment(order_id, amount, method) "
          "values (:vtg1, :vtg2, :vtg3)", [_int(1, 900000), _float(1, 900), _choice("card",
                                                                                   "paypal")],
          plan="insert", weight=4, median=0.0028, rows=(1, 1), errors=[deadline(0.01)]),
        F("SELECT", "select * from payment where order_id = :vtg1", [_int(1, 900000)], weight=5,
          median=0.0005, rows=(0, 2)),
        F("UPDATE", "update payment set state = :vtg1 where payment_id = :vtg2 and state = :vtg3",
          [_choice("captured", "refunded"), _int(1, 900000), _choice("authorized", "captured")],
          plan="update", weight=2, median=0.0021, rows=(0, 1)),
        F("DELETE", "delete from payment where payment_id = :vtg1", [_int(1, 900000)],
          plan="delete", weight=0.3, median=0.0017, rows=(0, 1)),
        F("SELECT", "select c.`name`, o.order_id from customer as c join corder as o on "
          "c.customer_id = o.customer_id where c.customer_id = :vtg1", [_int(1, 200000)],
          weight=4, median=0.004, sigma=0.7, rows=(0, 20)),
        F("SELECT", "select * from corder where customer_id in (select customer_id from "
          "customer where email like :vtg1)", [_choice("%@example.com", "%@test.org")],
          weight=0.5, median=0.0003, rows=(0, 0),
          errors=[(1.0, ERR_UNSUPPORTED, ERR_UNSUPPORTED_TABLET)]),
        F("SELECT", "select o.order_id, p.amount from corder as o join payment as p on "
          "o.order_id = p.order_id where o.created_at > :vtg1 and p.state = :vtg2 limit :vtg3",
          [_date(), _choice("captured", "authorized"), _int(100, 1000)], weight=0.4, median=0.45,
          sigma=0.6, rows=(0, 1000), user="report", shards=4, stream=0.5),
        F("SELECT", "select :vtg1 from dual", [lambda r: ("INT64", 1)], weight=3, median=0.00015,
          sigma=0.3, rows=(1, 1), user="", caller="health", keyspace=""),
        F("SELECT", "select @@version from dual", weight=0.2, median=0.00025, sigma=0.3,
          rows=(1, 1), user="admin", keyspace=""),
        F("SHOW", "show tables", plan="other", weight=0.1, median=0.0015, rows=(6, 6),
          user="admin"),
        F("SELECT", "selct * from customer where customer_id = {}", literal=_int(1, 200000),
          weight=0.2, median=0.0001, sigma=0.2, rows=(0, 0),
          errors=[(1.0, ERR_SYNTAX, ERR_SYNTAX)]),
        F("SELECT", "select * from customer where customer_id = :vtg1 and deleted = :vtg2",
          [_int(1, 200000), lambda r: ("INT64", 0)], weight=2, median=0.0005, rows=(0, 1)),
        F("SELECT", "select * from product where sku in ::vtg1", [_tuple(1, 5000)], weight=2,
          median=0.001, rows=(0, 6), shards=2),
        F("UPDATE", "/* app=checkout,route=/cart */ update corder set qty = :vtg1 where "
          "order_id = :vtg2 and customer_id = :vtg3", [_int(1, 5), _int(1, 900000),
                                                         _int(1, 200000)],
          plan="update", weight=3, median=0.0019, rows=(0, 1), errors=[lockwait(0.005)]),
    ]


FAMILIES = _families()
TX_SHARE = 0.06  # share of lines that are begin or commit


_GO_ESCAPES = {i: "\\x%02x" % i for i in list(range(0x20)) + [0x7f]}
_GO_ESCAPES.update({ord('"'): '\\"', ord("\\"): "\\\\", ord("\n"): "\\n", ord("\t"): "\\t",
                    ord("\r"): "\\r"})


def go_quote(s):
    """The statement text as Go's %q writes it (ASCII text)."""
    return '"' + s.translate(_GO_ESCAPES) + '"'


# Lines the releases' own unit tests expect (method "test", no placeholders). Where the
# quoted expectation starts with "…", the part before it is that of the release's other test
# line of the same kind, which the layout keeps.
VITESS_TEST_LINES = {
    ("vtgate", "v9"): (
        "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
        "0.000000\t0.000000\t0.000000\t\t\"sql1\"\tmap[intVal:type:INT64 value:\"1\" ]\t0\t0\t"
        "\"\"\t\"ks\"\t\"table\"\t\"MASTER\"\t\n"),
    ("vtgate", "v23"): (
        "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
        "0.000000\t0.000000\t0.000000\t\t\"sql1 /* LOG_THIS_QUERY */\"\t"
        "{\"intVal\": {\"type\": \"INT64\", \"value\": 1}}\t0\t0\t\"\"\t\"\"\t\"\"\tfalse\t[]\t"
        "\"\"\t0.000000\t0.000000\t\"\"\t\"\"\n"),
    ("vttablet", "v9"): (
        "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
        "\t\"sql\"\tmap[intVal:type:INT64 value:\"1\" ]\t1\t\"sql with pii\"\tmysql\t0.000000\t"
        "0.000000\t0\t1\t\"\"\t\n"),
    ("vttablet", "v15"): (
        "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
        "\t\"sql\"\tmap[intVal:type:INT64 value:\"1\"]\t1\t\"sql with pii\"\tmysql\t0.000000\t"
        "0.000000\t0\t12345\t1\t\"\"\t\n"),
}

RELEASES = ["v4", "v9", "v11", "v15", "v19", "v23"]


def release_number(layout):
    return int(layout[1:])


_second = [None, ""]  # the last whole second formatted, and its text


def local_time(t):
    """2006-01-02 15:04:05.000000 in local time."""
    whole = int(t)
    micros = int(round((t - whole) * 1e6))
    if micros >= 1000000:
        whole, micros = whole + 1, micros - 1000000
    last = _second
    if last[0] != whole:
        last = [whole, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(whole))]
        _second[:] = last
    return last[1] + ".%06d" % micros


def _proto_value(typ, value, full, bare=False, mask="VARBINARY", gap=" "):
    """A bind variable's protobuf message in compact text form, without the trailing space.
    mask: the type masked values are given; gap: what separates the fields."""
    q = (lambda v: str(v)) if bare else (lambda v: '"%s"' % v)
    if typ == "TUPLE":
        if not full:
            return "type:%s%svalue:%s" % (mask, gap, q("%d items" % len(value)))
        return "type:TUPLE" + gap + gap.join("values:<type:INT64 value:%s >" % q(v)
                                             for v in value)
    if typ == "VARBINARY" or (typ == "FLOAT64" and mask == "VARCHAR"):
        # From v13 on strings are VARCHAR and decimals DECIMAL, both masked.
        if not full:
            return "type:%s%svalue:%s" % (mask, gap, q("%d bytes" % len(str(value))))
        t = typ if mask == "VARBINARY" else ("VARCHAR" if typ == "VARBINARY" else "DECIMAL")
        return "type:%s%svalue:%s" % (t, gap, value if bare else go_quote(str(value)))
    return "type:%s%svalue:%s" % (typ, gap, q(value))


def _json_string(s):
    return json.dumps(s)


def _json_value(typ, value, full):
    """One bind variable as the JSON writer of v20 on prints it."""
    if typ in ("INT64", "UINT64"):
        return '{"type": "%s", "value": %s}' % (typ, value)
    name = {"VARBINARY": "VARCHAR", "FLOAT64": "DECIMAL"}.get(typ, typ)
    if full and typ != "TUPLE":
        shown = _json_string(str(value))
    else:
        # The masked value counts the tuple's values: 0 for every scalar.
        shown = _json_string("%d bytes" % (len(value) if typ == "TUPLE" else 0))
    return '{"type": "%s", "value": %s}' % (name, shown)


def format_binds(binds, full, layout, bare=False):
    """binds: name -> (type, value). Go prints map keys sorted."""
    n = release_number(layout)
    if n >= 20:
        return "{" + ", ".join('%s: %s' % (_json_string(k), _json_value(*binds[k], full))
                               for k in sorted(binds)) + "}"
    if not binds:
        return "map[]"
    if n >= 11:
        mask = "VARCHAR" if n >= 13 else "VARBINARY"
        gap = "  " if layout == "v15" else " "
        return "map[" + " ".join("%s:%s" % (k, _proto_value(*binds[k], full, bare, mask, gap))
                                 for k in sorted(binds)) + "]"
    return "map[" + "".join("%s:%s  " % (k, _proto_value(*binds[k], full, bare))
                            for k in sorted(binds))[:-1] + "]"


def _sql_literal(typ, value):
    if typ == "TUPLE":
        return "(" + ", ".join(str(v) for v in value) + ")"
    if typ == "VARBINARY":
        return "'" + value.replace("'", "''") + "'"
    return str(value)


class Generator:
    """Produces query-log lines of one server kind, one stream's worth."""

    def __init__(self, kind, seed=None, layout="v4", full=False, families=None, malformed=0.002,
                 bare=False, vitess_test_lines=False):
        self.kind = kind
        test_line = VITESS_TEST_LINES.get((kind, layout)) if vitess_test_lines else None
        self.pending = ["Execute" + test_line[4:]] if test_line else []
        self.layout = layout
        self.full = full
        self.bare = bare
        self.malformed = malformed
        self.rng = random.Random(seed)
        self.families = FAMILIES[:families] if families else FAMILIES
        self.cum = []
        total = 0.0
        for f in self.families:
            total += f.weight
            self.cum.append(total)
        self.total = total
        self.clients = ["10.0.1.%d" % (10 + i) for i in range(6)]
        self.last_end = 0.0

    def pick(self):
        x = self.rng.random() * self.total
        lo, hi = 0, len(self.cum) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.cum[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def duration(self, f):
        r = self.rng
        d = f.median * math.exp(f.sigma * r.gauss(0.0, 1.0))
        if r.random() < 0.005:
            d *= r.uniform(5, 40)  # the long tail: a stall, a cold page, a lock
        return min(max(d, 0.0001), 2.0)

    def line(self, end):
        """One line (with its line feed) ending at time end, and what it was: (text, family
        index or -1, duration or None, error text)."""
        if self.pending:
            return self.pending.pop(0), -1, None, ""
        r = self.rng
        end = max(end, self.last_end)
        self.last_end = end
        if r.random() < TX_SHARE:
            return self._tx_line(end, r.choice(["begin", "commit"])), -1, None, ""
        idx = self.pick()
        f = self.families[idx]
        dur = self.duration(f)
        err = ""
        for p, gate_text, tablet_text in f.errors:
            if r.random() < p:
                err = gate_text if self.kind == "vtgate" else (
                    tablet_text or gate_text.split("vttablet: ", 1)[-1])
                if "%d" in err:
                    err = err % r.randint(1, 200000)
                break
        binds = {}
        sql = f.sql
        if f.literal is not None:
            sql = sql.format(_sql_literal(*f.literal(r)))
        for i, make in enumerate(f.binds):
            binds["vtg%d" % (i + 1)] = make(r)
        rows = 0 if err else r.randint(*f.rows)
        fields = self._fields(f, sql, binds, end, dur, rows, err)
        text = "\t".join(fields)
        if self.malformed > 0 and r.random() < self.malformed:
            return self._spoil(fields), -1, None, ""
        return text, idx, dur, err

    def _spoil(self, fields):
        how = self.rng.randrange(3)
        if how == 0:  # cut short
            return "\t".join(fields[:9]) + "\n"
        fields = list(fields)
        if how == 1:  # a duration that is not a number
            fields[7] = "0.00x123"
        else:  # an end time that is not a time
            fields[6] = "20261301 25:61:00"
        return "\t".join(fields)

    def _times(self, end, dur):
        return local_time(end - dur), local_time(end)

    def _fields(self, f, sql, binds, end, dur, rows, err):
        r = self.rng
        start, end_s = self._times(end, dur)
        user = f.user
        if self.kind == "vtgate":
            plan = min(0.00002 + dur * 0.02, 0.002)
            commit = 0.0
            fields = ["Execute", "%s:%d" % (r.choice(self.clients), r.randint(30000, 60999)),
                      user, "'%s'" % f.caller, "'%s'" % f.caller, start, end_s, "%.6f" % dur,
                      "%.6f" % plan, "%.6f" % max(dur - plan, 0.0), "%.6f" % commit, f.stmt,
                      go_quote(sql), format_binds(binds, self.full, self.layout, self.bare),
                      str(f.shards), str(rows), go_quote(err)]
            tables = ["%s.%s" % (f.keyspace, f.table)] if f.keyspace else []
            return self._gate_tail(fields, f.keyspace, f.table, tables, True)
        action = "StreamExecute" if f.stream and r.random() < f.stream else "Execute"
        plan = PLAN["stream" if action == "StreamExecute" else f.plan][0 if self.layout == "v4"
                                                                         else 1]
        tbinds = dict(binds)
        rewritten = sql
        for k in sorted(binds, key=lambda k: -int(k[3:])):
            lit = _sql_literal(*binds[k])
            rewritten = rewritten.replace("::" + k, lit).replace(":" + k, lit)
        if f.stmt == "SELECT" and action == "Execute":
            tbinds["#maxLimit"] = ("INT64", 10001)
            body, sep, trailing = rewritten.rpartition(" /*")
            if not (sep and rewritten.endswith("*/")):
                body, trailing = rewritten, ""
            if " limit " not in body:  # a statement with its own limit keeps it
                rewritten = body + " limit 10001" + (" /*" + trailing if trailing else "")
        fields = ["Execute" if action == "Execute" else action,
                  "%s:%d:/queryservice.Query/%s(gRPC)" % (r.choice(["10.0.0.5", "10.0.0.6"]),
                                                          r.randint(30000, 60999), action),
                  "gRPC", "'%s'" % f.caller, "'%s'" % f.caller, start, end_s, "%.6f" % dur, plan,
                  go_quote(sql), format_binds(tbinds, self.full, self.layout, self.bare), "1",
                  go_quote(rewritten), "mysql", "%.6f" % (dur * 0.92),
                  "%.6f" % (dur * 0.01), str(rows)]
        if release_number(self.layout) >= 11:
            fields.append("0")  # the transaction id: none
        fields += [str(rows * 120 + 64), go_quote(err)]
        if self.layout == "v23":
            fields.append('""')  # the emit reason
        return fields + ["\n"]

    def _gate_tail(self, fields, keyspace, table, tables, cached):
        """The vtgate fields after the error, to the end of the line (its line feed in the last
        field)."""
        n = release_number(self.layout)
        tablet_type = '"MASTER"' if n < 12 else '"PRIMARY"'
        if n < 7:
            return fields + ["\n"]
        if n < 15:
            return fields + [go_quote(keyspace), go_quote(table), tablet_type, "\n"]
        session = hashlib.md5(fields[1].split(":")[0].encode()).hexdigest()
        session = "%s-%s-%s-%s-%s" % (session[:8], session[8:12], session[12:16], session[16:20],
                                      session[20:32])
        newer = [go_quote(session), "true" if cached else "false",
                 json.dumps(tables, separators=(",", ":")), go_quote(keyspace)]
        if n == 15:
            tail = [go_quote(keyspace), go_quote(table), tablet_type] + newer
        else:
            tail = [tablet_type] + newer
            if n >= 21:
                tail += ["0.000000", "0.000000", '""']  # nothing mirrored
            if n >= 23:
                tail.append('""')  # the emit reason
        tail[-1] += "\n"
        return fields + tail

    def _tx_line(self, end, what):
        r = self.rng
        dur = 0.0001 + r.random() * (0.0004 if what == "begin" else 0.003)
        start, end_s = self._times(end, dur)
        if self.kind == "vtgate":
            # A router logs transactions as Execute lines with the statement begin or commit.
            fields = ["Execute", "%s:%d" % (r.choice(self.clients), r.randint(30000, 60999)),
                      "app", "'app'", "'app'", start, end_s, "%.6f" % dur, "0.000000",
                      "%.6f" % dur, "%.6f" % (dur if what == "commit" else 0.0), what.upper(),
                      go_quote(what), format_binds({}, self.full, self.layout), "1", "0", '""']
            return "\t".join(self._gate_tail(fields, "", "", [], False))
        else:
            action = what.capitalize()
            fields = [action, "10.0.0.5:%d:/queryservice.Query/%s(gRPC)" % (
                r.randint(30000, 60999), action), "gRPC", "'app'", "'app'", start, end_s,
                      "%.6f" % dur, "", go_quote(what), format_binds({}, self.full, self.layout), "1",
                      go_quote(what), "mysql",
                      "%.6f" % dur, "0.000000", "0"]
            if release_number(self.layout) >= 11:
                fields.append(str(r.randint(1, 1 << 40)))
            fields += ["0", '""']
            if self.layout == "v23":
                fields.append('""')
        return "\t".join(fields + ["\n"])
