"""The debug variables and health answers of each Vitess release the stand-in plays.

vitess_standin.py builds one document in the oldest shape (v4: every name the agent was first
written for); for_release() turns it into the names and shapes the release publishes:

  vtgate
    ErrorsBy* rates       no "All" key from v9 on (only the four dimensions' own keys)
    ConnCount/Accepted    the HTTP listener counters, gone from v10 on
    ResilientSrvTopo...   "ResilientSrvTopoServerCounts" on v4 and v19, no name v5-v18,
                          "ResilientSrvTopoServer" from v20 on
    QueriesProcessed/     up to v22; v23 has QueryExecutions, QueryRoutes (keys
    QueriesRouted         "<query type>.<plan>.<tablet type>") and QueryExecutionsByTable
  vttablet
    TabletType            lower case, "master" up to v11 and "primary" from v12 on
    QueryPoolWaiters,     gone from v7 on (and the messager pool)
    TransactionPoolWaiters
    ConnCount/Accepted    gone from v10 on
    VReplication lag max  VReplicationSecondsBehindMasterMax up to v12, VReplicationLagSecondsMax
                          from v13 on
    pools                 v19+: no Exhausted, adds MaxLifetimeClosed, Get, GetSetting,
                          DiffSetting, ResetSetting (v23 also IdleAllowed); AppConnPool and
                          DbaConnPool not published v19-v21
    query cache           QueryCache* up to v21; QueryEnginePlanCache* (with Hits, Misses) on v23
  both
    tablet types in keys  MASTER/master up to v11, PRIMARY/primary from v12 on

health_answer(): a vtgate always answers 200 "ok" or "not ok"; a vttablet that is not serving
answers 500 "not ok: <reason>\\n" on every release.
"""

import copy

RELEASES = ["v4", "v9", "v11", "v15", "v19", "v23"]
# The pool members the connection pools publish up to v18, and those v19 adds.
OLD_POOL_EXTRA = ["Exhausted"]
SMART_POOL_EXTRA = ["MaxLifetimeClosed", "Get", "GetSetting", "DiffSetting", "ResetSetting"]
POOLS = ["AppConnPool", "ConnPool", "DbaConnPool", "FoundRowsPool", "MessagerPool",
         "StreamConnPool", "TransactionPool", "TxReadPool"]
# The unhealthy answer of a tablet, as the server's http.Error writes it.
TABLET_NOT_SERVING = "not ok: tablet is not serving: tablet type REPLICA, state NOT_SERVING\n"


def major(release):
    return int(release.lstrip("v").split(".")[0])


def primary_word(release, upper=False):
    word = "master" if major(release) <= 11 else "primary"
    return word.upper() if upper else word


def _respell_types(obj, release):
    """Keys of per-category members carry tablet types in the release's word."""
    if major(release) > 11 or not isinstance(obj, dict):
        return obj
    out = {}
    for k, v in obj.items():
        k = k.replace("primary", "master").replace("PRIMARY", "MASTER")
        out[k] = v
    return out


def tablet_type(release, role):
    """TabletType as a vttablet of the release publishes it (lower case)."""
    role = role.lower()
    if role in ("primary", "master"):
        return primary_word(release)
    return role


def for_release(release, kind, t, doc, role="replica"):
    """The document `doc` (the v4 shape, built for uptime t) as the release publishes it."""
    m = major(release)
    if m <= 4:
        if kind == "vttablet" and role != "replica":
            doc = dict(doc, TabletType=tablet_type(release, role))
        return doc
    doc = copy.deepcopy(doc)
    for k, v in list(doc.items()):
        if isinstance(v, dict) and k != "memstats" and not k.startswith("Errors"):
            doc[k] = _respell_types(v, release)
    if kind == "vtgate":
        _vtgate(doc, m, t, release)
    else:
        _vttablet(doc, m, t, release, role)
    doc["BuildGitBranch"] = "release-%d.0" % m
    return doc


def _rate(scale, t):
    """Per-second rates, oldest first, that change every second."""
    return [round(scale * (1 + (i + int(t)) % 3) / 10, 3) for i in range(5)]


def _vtgate(doc, m, t, release):
    # One error counter seen by four dimensions: every member's keys add up to the same rates.
    primary = primary_word(release, True)
    doc["ErrorsByKeyspace"] = {"commerce": _rate(1, t), "customer": _rate(0.5, t)}
    doc["ErrorsByDbType"] = {primary: _rate(1, t), "REPLICA": _rate(0.5, t)}
    doc["ErrorsByCode"] = {"INVALID_ARGUMENT": _rate(1, t), "UNAVAILABLE": _rate(0.5, t)}
    doc["ErrorsByOperation"] = {"Execute": _rate(1.5, t)}
    if m >= 10:
        doc.pop("ConnCount", None)
        doc.pop("ConnAccepted", None)
    srvtopo = {"GetSrvKeyspaceNames": int(t / 3), "GetSrvKeyspace": int(t / 2)}
    if m >= 20:
        doc["ResilientSrvTopoServer"] = srvtopo
    elif m == 19:
        doc["ResilientSrvTopoServerCounts"] = srvtopo
    if m >= 23:
        processed = doc.pop("QueriesProcessed", {})
        routed = doc.pop("QueriesRouted", {})
        doc["QueryExecutions"] = {k.upper() + ".Passthrough.PRIMARY": v
                                  for k, v in processed.items()}
        doc["QueryRoutes"] = {k.upper() + ".Passthrough.PRIMARY": v for k, v in routed.items()}
        doc["QueryExecutionsByTable"] = {k.upper() + ".customer": v
                                         for k, v in processed.items()}


def _vttablet(doc, m, t, release, role):
    doc["TabletType"] = tablet_type(release, role)
    doc["TabletTypeCount"] = {tablet_type(release, role).upper(): 1}
    for name in ("QueryPoolWaiters", "TransactionPoolWaiters"):
        doc.pop(name, None)
    for key in [k for k in doc if k.startswith("MessagerPool")]:
        doc.pop(key)
    if m >= 10:
        doc.pop("ConnCount", None)
        doc.pop("ConnAccepted", None)
    # A running stream lags a couple of seconds.
    lag = 2
    doc.pop("VReplicationSecondsBehindMasterMax", None)
    if m <= 12:
        doc["VReplicationSecondsBehindMasterMax"] = lag
    else:
        doc["VReplicationLagSecondsMax"] = lag
    pools = [p for p in POOLS if p != "MessagerPool" and p + "Capacity" in doc]
    if 19 <= m <= 21:
        for p in ("AppConnPool", "DbaConnPool"):
            for key in [k for k in doc if k.startswith(p)]:
                doc.pop(key)
        pools = [p for p in pools if p not in ("AppConnPool", "DbaConnPool")]
    for p in pools:
        doc[p + "IdleTimeout"] = 1_800_000_000_000
        if m >= 19:
            for extra in SMART_POOL_EXTRA:
                doc[p + extra] = int(t / 7)
            if m >= 23:
                doc[p + "IdleAllowed"] = doc[p + "Capacity"]
        else:
            doc[p + "Exhausted"] = int(t / 100)
    if m >= 22:
        for part in ("Capacity", "Evictions", "Length", "Size"):
            doc["QueryEnginePlanCache" + part] = doc.pop("QueryCache" + part, 0)
        doc["QueryEnginePlanCacheHits"] = int(t * 30)
        doc["QueryEnginePlanCacheMisses"] = int(t / 7)


def health_answer(kind, health):
    """(status, body) of /debug/health for the health the stand-in was set to: "unhealthy"
    gives the server kind's own answer; any other text is answered as it is."""
    if health != "unhealthy":
        return 200, health
    if kind == "vttablet":
        return 500, TABLET_NOT_SERVING
    return 200, "not ok"
