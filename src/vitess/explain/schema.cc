/*
 * Builds the two inputs of an explain run, VSchema text and CREATE statements, and picks the flag
 * spelling of the tools. ParseVschema works in place: for a keyspace it first gathers what the
 * tables say about their vindexes, then filters and rewrites tables and vindexes, and dumps the
 * result at the end. GetDBSchema is a chain of vtctl runs where one answer supplies the arguments
 * of the next: cells, tablets, then a schema per primary tablet. The first failing step ends the
 * chain with an error naming it, and no partial schema is returned.
 */
#include "vitess/explain/schema.h"

#include <set>

#include "core/gofmt.h"
#include "core/gofmt_json.h"
#include "core/subprocess/subprocess.h"
#include "log/log.h"
#include "vitess/cmdline.h"

namespace nv::vitess::explain {
namespace {

using nlohmann::json;

// Members the tools' VSchema reader knows, per level, over the releases. The older readers
// refuse any other member (for example the "owned" lists the server writes for owned lookup
// vindexes, or a keyspace's "error"); the newer ones ignore them.
const std::set<std::string, std::less<>> kKeyspaceMembers = {"sharded",
                                                             "vindexes",
                                                             "tables",
                                                             "require_explicit_routing",
                                                             "foreign_key_mode",
                                                             "foreignKeyMode",
                                                             "multi_tenant_spec",
                                                             "multiTenantSpec"};
// "owned" is absent here, so ownership has to be read from a table before it is filtered.
const std::set<std::string, std::less<>> kTableMembers = {
    "type",   "column_vindexes",           "auto_increment", "columns",
    "pinned", "column_list_authoritative", "source"};
// "type" and "owned" are dropped from the entries; what they say survives in VindexUse and ends up
// on the vindex itself.
const std::set<std::string, std::less<>> kColumnVindexMembers = {"column", "name", "columns"};

// The value must be an object, which the callers check first: key() throws on an iterator over
// anything else.
void KeepOnly(json& object, const std::set<std::string, std::less<>>& known) {
  for (auto it = object.begin(); it != object.end();) {
    if (known.count(it.key()) == 0) {
      // erase() returns the iterator past the removed member, so advancing here as well would skip
      // one.
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

// Lookup vindexes cannot be created without the parameters naming their lookup table.
bool NeedsLookupParams(const std::string& type) {
  // Prefix tests, so variants such as "lookup_hash_unique" and "consistent_lookup_unique" match
  // too.
  return type.rfind("lookup", 0) == 0 || type.rfind("consistent_lookup", 0) == 0;
}

// What the tables of a keyspace tell about each vindex they name.
struct VindexUse {
  std::string type;
  // The first table with an entry for the vindex marked "owned": true; empty when there is none.
  std::string owner;
  std::string from;  // the first naming entry's columns, joined by ","
};

// Prefers the "columns" list to the single "column": ["product_id", "sku"] gives "product_id,sku".
// Returns "" when neither holds a string.
std::string Columns(const json& entry) {
  if (auto c = entry.find("columns"); c != entry.end() && c->is_array()) {
    std::string out;
    for (const auto& col : *c) {
      if (!col.is_string()) continue;
      if (!out.empty()) out += ",";
      out += col.get<std::string>();
    }
    // An empty list, or one without strings, falls through to "column".
    if (!out.empty()) return out;
  }
  if (auto c = entry.find("column"); c != entry.end() && c->is_string())
    return c->get<std::string>();
  return "";
}

// Merges one list of vindex entries into the map. A field is filled by the first entry that has a
// value for it and then left alone, so one vindex may take its type from one table and its owner
// from another.
void NoteUses(const std::string& table, const json& entries,
              std::map<std::string, VindexUse>& uses) {
  if (!entries.is_array()) return;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string()) continue;
    // Creates the record even if the entry carries nothing but a name, which is why readers of the
    // map test the single fields for empty.
    VindexUse& u = uses[n->get<std::string>()];
    if (auto t = e.find("type"); u.type.empty() && t != e.end() && t->is_string())
      u.type = t->get<std::string>();
    if (auto o = e.find("owned");
        u.owner.empty() && o != e.end() && o->is_boolean() && o->get<bool>())
      u.owner = table;
    if (u.from.empty()) u.from = Columns(e);
  }
}

// Tables are visited in name order, as nlohmann's objects are sorted by key, so "corder" is heard
// before "customer" when both name the same vindex.
std::map<std::string, VindexUse> CollectUses(const json& tables) {
  std::map<std::string, VindexUse> uses;
  if (!tables.is_object()) return uses;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (!it->is_object()) continue;
    if (auto cv = it->find("column_vindexes"); cv != it->end()) NoteUses(it.key(), *cv, uses);
    if (auto owned = it->find("owned"); owned != it->end()) NoteUses(it.key(), *owned, uses);
  }
  return uses;
}

// Entries that are not objects stay as they are and reach the output unchanged.
void RewriteTables(json& tables) {
  for (auto& table : tables) {
    if (!table.is_object()) continue;
    table.erase("name");
    table.erase("ordered");
    KeepOnly(table, kTableMembers);
    if (auto cv = table.find("column_vindexes"); cv != table.end() && cv->is_array()) {
      for (auto& e : *cv) {
        if (!e.is_object()) continue;
        e.erase("vindex");
        e.erase("type");
        KeepOnly(e, kColumnVindexMembers);
      }
    }
    // A sequence published as an object shrinks to its name: {"type": "sequence", "name":
    // "id_seq"} becomes "id_seq", and an object without a name becomes null. A sequence that is
    // already a string is kept.
    if (auto ai = table.find("auto_increment"); ai != table.end() && ai->is_object()) {
      if (auto seq = ai->find("sequence"); seq != ai->end() && seq->is_object()) {
        auto name = seq->find("name");
        // The name lives inside *seq, so it is copied out before *seq is overwritten.
        json replacement = name != seq->end() ? *name : json(nullptr);
        *seq = std::move(replacement);
      }
    }
  }
}

// Builds each vindex anew with at most type, params and owner; other members are dropped, and a
// value that was no object becomes one.
void RewriteVindexes(const std::string& keyspace, json& vindexes,
                     const std::map<std::string, VindexUse>& uses) {
  for (auto it = vindexes.begin(); it != vindexes.end(); ++it) {
    const std::string& name = it.key();
    const json old = *it;
    const VindexUse* use = nullptr;
    if (auto u = uses.find(name); u != uses.end()) use = &u->second;
    // The type: from the tables that name the vindex, else from the vindex itself where the
    // server wrote it, else the vindex's name.
    std::string type = name;
    // For example "email_idx": {} takes lookup_hash_unique from its table's entry, while a vindex
    // "spare": {} that no table names gets the type "spare".
    if (use && !use->type.empty()) {
      type = use->type;
    } else if (auto t = old.is_object() ? old.find("type") : old.end();
               old.is_object() && t != old.end() && t->is_string() &&
               !t->get<std::string>().empty()) {
      type = t->get<std::string>();
    }
    json v = json::object();
    v["type"] = type;
    if (old.is_object()) {
      // An empty params object counts as absent, so that the lookup defaults below can replace it.
      if (auto p = old.find("params"); p != old.end() && p->is_object() && !p->empty())
        v["params"] = *p;
      if (auto o = old.find("owner"); o != old.end() && o->is_string()) v["owner"] = *o;
    }
    if (NeedsLookupParams(type)) {
      if (!v.contains("params")) {
        // The server does not publish a lookup vindex's parameters; these let the tool create
        // the vindex and plan with it.
        std::string from = use && !use->from.empty() ? use->from : "id";
        // For email_idx in keyspace customer, with the column email, this gives table
        // "customer.email_idx", from "email" and to "keyspace_id".
        v["params"] = {{"table", keyspace + "." + name}, {"from", from}, {"to", "keyspace_id"}};
      }
      // An owner the server wrote wins over the one found in the tables. Vindexes of other types
      // get no owner from the tables.
      if (!v.contains("owner") && use && !use->owner.empty()) v["owner"] = use->owner;
    }
    *it = std::move(v);
  }
}

// Text ending in a newline yields a last empty line ("zone1\n" gives "zone1" and ""), and empty
// text yields one empty line; the callers skip these.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// With two dashes and hyphens, "topo_implementation" becomes "--topo-implementation"; without
// hyphens the underscores stay.
std::string FlagStyle::Topo(std::string_view name) const {
  std::string out(static_cast<size_t>(dashes), '-');
  for (char c : name) out += (hyphenated && c == '_') ? '-' : c;
  return out;
}

std::string FlagStyle::Tool(std::string_view name) const {
  return std::string(static_cast<size_t>(dashes), '-') + std::string(name);
}

FlagStyle DetectFlagStyle(const std::vector<CmdlineFlag>& flags) {
  FlagStyle style;
  if (const CmdlineFlag* m = FindFlag(flags, "topo_implementation")) {
    style.dashes = m->dashes();
    style.hyphenated = m->hyphenated();
    return style;
  }
  for (const auto& f : flags) {
    // One such flag is enough. The length test keeps a bare "--" from counting as a flag.
    if (f.dashes() == 2 && f.flag.size() > 2) {
      style.dashes = 2;
      break;
    }
  }
  return style;
}

// The document is changed even when the final dump fails, so it can't be reused as the server sent
// it.
Result<std::string> ParseVschema(json& document) {
  if (!document.is_object())
    return Error("parseVschema error: incorrect vschema definition (no keyspaces)");
  auto ks = document.find("keyspaces");
  if (ks == document.end() || !ks->is_object())
    return Error("parseVschema error: incorrect vschema definition (no keyspaces)");
  for (auto k = ks->begin(); k != ks->end(); ++k) {
    json& keyspace = *k;
    if (!keyspace.is_object()) continue;
    // Must run before the filtering: RewriteTables erases the types and "owned" marks, and
    // "tables" sorts before "vindexes", so they would be gone when the vindexes are rewritten.
    std::map<std::string, VindexUse> uses;
    if (auto t = keyspace.find("tables"); t != keyspace.end()) uses = CollectUses(*t);
    KeepOnly(keyspace, kKeyspaceMembers);
    for (auto m = keyspace.begin(); m != keyspace.end(); ++m) {
      if (!m->is_object()) continue;
      if (m.key() == "tables") {
        RewriteTables(*m);
      } else if (m.key() == "vindexes") {
        RewriteVindexes(k.key(), *m, uses);
      }
    }
  }
  std::string text;
  try {
    // The strict handler throws on a string that is not valid UTF-8 instead of replacing or
    // dropping bytes.
    text = ks->dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return Errorf("parseVschema Marshal error: %s", e.what());
  }
  log::Debugln("VSchema result:", text);
  return text;
}

Result<std::string> SchemaSource::SendCmdToVTClient(const std::vector<std::string>& args) const {
  log::Debugf("Executing vtctl. Command:%s", args);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(vtctl_path);
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options options;
  options.deadline = deadline;
  options.max_stdout = kMaxToolOutput;
  options.max_stderr = kMaxToolErrors;
  subprocess::Outcome run = subprocess::Run(argv, options);
  Error err = run.error;
  // A run that succeeded but overflowed the limit counts as failed, since cut-off output could
  // lose tablets or break the JSON.
  if (err.ok() && run.out_truncated)
    err = Errorf("output exceeds %d bytes", static_cast<int64_t>(kMaxToolOutput));
  if (!err.ok()) return Errorf("Error executing vtctl: %s : %s", err, run.err);
  return std::move(run.out);
}

Result<std::string> SchemaSource::GetDBSchema() const {
  // Puts the topology flags in front of the command, and lets send_cmd stand in for the real
  // process.
  auto run = [this](std::vector<std::string> tail) {
    std::vector<std::string> args = topo_flags;
    args.insert(args.end(), tail.begin(), tail.end());
    return send_cmd ? send_cmd(args) : SendCmdToVTClient(args);
  };
  auto cells_out = run({"GetCellInfoNames"});
  if (!cells_out) return Errorf("getDBSchema %s error: %s", "GetCellInfoNames", cells_out.error());
  std::string cells;
  for (const auto& line : Lines(*cells_out)) {
    // " zone1\n\nzone2 \n" ends up as "zone1,zone2".
    std::string cell = TrimSpace(line);
    if (cell.empty()) continue;
    if (!cells.empty()) cells += ",";
    cells += cell;
  }
  auto tablets_out = run({"ListAllTablets", cells});
  if (!tablets_out)
    return Errorf("getDBSchema %s error: %s", "ListAllTablets", tablets_out.error());
  std::vector<std::string> aliases;
  for (const auto& line : Lines(*tablets_out)) {
    // The fields are views into line, so an alias is copied into a string before the next round.
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (;;) {
      // Splits at single spaces: two in a row make an empty field and shift the later ones, so "ks
      // -80  master" has "" in third place.
      size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // "master" up to v11, "primary" from v12 on.
    if (fields.size() >= 4 && (fields[3] == "master" || fields[3] == "primary"))
      aliases.emplace_back(fields[0]);
  }
  std::vector<std::string> schemas;
  for (const auto& alias : aliases) {
    auto out = run({"GetSchema", alias});
    if (!out) return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias, out.error());
    // With exceptions switched off, a syntax error comes back as a discarded value.
    json doc = json::parse(*out, nullptr, false);
    if (doc.is_discarded())
      return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias, "invalid JSON");
    if (!doc.is_object())
      return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias,
                    Sprintf("cannot unmarshal %s into GetSchemaRes", JsonTypeName(doc)));
    auto defs = doc.find("table_definitions");
    // A tablet without table definitions adds nothing, and the next one is read.
    if (defs == doc.end() || defs->is_null()) continue;
    if (!defs->is_array())
      return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias,
                    "cannot unmarshal table_definitions");
    for (const auto& def : *defs) {
      if (def.is_null()) continue;
      auto schema = def.is_object() ? def.find("schema") : def.end();
      if (!def.is_object() || (schema != def.end() && !schema->is_string() && !schema->is_null()))
        return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias,
                      "cannot unmarshal table_definitions");
      // A definition whose schema is missing or null still adds an entry, which shows up in the
      // text as a bare ";".
      schemas.push_back(schema != def.end() && schema->is_string() ? schema->get<std::string>()
                                                                   : "");
    }
  }
  log::Debugf("getDBSchema %d schemas", static_cast<int64_t>(schemas.size()));
  // Without primary tablets the result is empty text and no error.
  std::string text;
  for (const auto& s : schemas) {
    text += s;
    text += ";\n";
  }
  return text;
}

}  // namespace nv::vitess::explain
