/*
 * Fills the declared options by running the sources from strongest to weakest. The set marks kept
 * in set_ settle conflicts: a source skips an option that is already marked, so the first one to
 * set it wins. Parse goes through the command line, environment and config files twice, first to
 * learn the parameter-store prefix and then, with the marks cleared, for real. Options must be
 * declared after Init, and SetMultipleWithSource belongs after Parse, which clears the marks it
 * relies on.
 */
#include "config/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <set>

#include "config/config_file.h"
#include "config/ssm_client.h"
#include "core/exit.h"
#include "log/log.h"

extern char** environ;

namespace nv::config {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers must cope with an empty path or prefix.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Copies the entries, so later changes to the process environment do not reach a running Parse.
// The null test covers an environment that was cleared as a whole.
Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

// Serves the warning in SetFromSource. Command line and config files have no wording here because
// they report refused values as errors instead.
const char* SourceDescription(std::string_view source) {
  if (source == "environ") return "the environment";
  if (source == "awsps") return "the parameter store";
  if (source == "api") return "the API configuration";
  return "an outside source";
}

}  // namespace

Config::Config() : store_factory_(NewSsmClient) {}
Config::~Config() = default;

void Config::Init() {
  if (!set_) {
    set_ = std::make_unique<OptionSet>(Name);
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Var(&ConfigFileStrict, "config-file-strict", true,
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Var(&version_, "version", false, "Show version and exit");
    Var(&build_version_, "build-version", false, "Show build version and exit");
    Var(&help_, "help", false, "Show this usage message");
    // Binds a second name to the same variable; Var has just given it its default, so Add is
    // enough.
    Add(&help_, "h", "Show this usage message");
    Var(&help_json_, "help-json", false, "Show this usage message as JSON");
    Hide({"h", "build-version"});
  }
  sources_.clear();
}

// Dropping hidden_ matters because the next Init appends its own hidden names again.
void Config::Reset() {
  set_.reset();
  hidden_.clear();
  sensitive_.clear();
  sources_.clear();
}

void Config::Declare(std::string_view name, std::string_view usage, std::unique_ptr<Value> value) {
  if (!set_) throw Panic("Config not initialised");
  set_->Declare(name, usage, std::move(value));
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::MarkSensitive(std::string_view name) { sensitive_.emplace(name); }

bool Config::IsSensitive(std::string_view name) const {
  return sensitive_.count(name) != 0 || name.starts_with("secret-");
}

bool Config::IsHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

std::string Config::Get(std::string_view name) const {
  const Option* o = set_ ? set_->Lookup(name) : nullptr;
  return o ? o->value->String() : std::string();
}

// With the prefix "NV", the entry "NV_LOG_LEVEL=a=b" becomes "log-level" with the text "a=b": the
// name ends at the first equals sign after the prefix. The prefix itself must match in case. If
// two entries fold to one name, the later entry wins.
std::map<std::string, std::string> Config::Normalize(const Environment& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : environment) {
    if (!std::string_view(entry).starts_with(prefix)) continue;
    size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Requires set_ to exist. False covers an unknown name, an option already set by a stronger source
// and a refused text alike.
bool Config::SetFromSource(std::string_view name, std::string_view text, std::string_view source) {
  const Option* o = set_->Lookup(name);
  if (!o || set_->IsSet(name)) return false;
  const std::string before = o->value->String();
  if (Error e = set_->Set(name, text); !e.ok()) {
    // A refused text must not leave a half-parsed value (a zero, a clamped number) behind:
    // the option keeps what it had, and a later source may still set it.
    IgnoreError(o->value->Set(before), "the text it rendered itself");
    if (!trial_)
      log::Warnf("ignoring invalid value %q for option %s from %s: %v",
                 IsSensitive(name) ? std::string("<sensitive>") : std::string(text), name,
                 SourceDescription(source), e);
    return false;
  }
  sources_[std::string(name)] = source;
  return true;
}

Error Config::ParseCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  Error e =
      set_->ParseArgs(args, &names, [this](std::string_view name) { return IsSensitive(name); });
  for (const auto& n : names) {
    // An option given an empty text counts as set but records no source.
    if (!set_->Lookup(n)->value->String().empty()) sources_[n] = "cmdline";
  }
  return e;
}

void Config::ApplyEnvironment(const Environment& env) {
  for (const auto& [name, text] : Normalize(env)) SetFromSource(name, text, "environ");
}

// Unlike SetFromSource, a value that an option refuses here ends the parse with an error. Among
// several files the earlier one wins, since its options are already marked when the next is read.
Error Config::ApplyConfigFiles() {
  // Taken before the loop because a file may itself contain a "config-file" member, which would
  // mark the option halfway through. Files named only by the default may be absent.
  const bool explicit_files = set_->IsSet("config-file");
  // The split list is a copy, so a file that sets "config-file" does not change the list being
  // walked.
  for (const auto& path : SplitComma(ConfigFile)) {
    auto read = ReadConfigFile(path);
    if (!read) return read.error();
    if (read->status == ConfigFileRead::Status::kCannotOpen) {
      if (explicit_files && ConfigFileStrict) return Error(read->open_error);
      continue;
    }
    if (read->status == ConfigFileRead::Status::kCannotRead) continue;
    for (const auto& [name, value] : read->members.items()) {
      // Unknown members are passed over before conversion, so their values cannot cause an error.
      if (!set_->Lookup(name) || set_->IsSet(name)) continue;
      auto text = JsonToOptionText(value);
      if (!text) {
        return Errorf("config file %s: invalid value for flag -%s: %v", path, name, text.error());
      }
      if (Error e = set_->Set(name, *text); !e.ok()) {
        return Errorf("config file %s: invalid value %q for flag -%s: %v", path,
                      IsSensitive(name) ? std::string("<sensitive>") : *text, name, e);
      }
      sources_[name] = "cfgfile";
    }
  }
  return Error();
}

Error Config::ApplyParameterStore(ParameterStore& store) {
  // Earlier prefixes and earlier pages win, so collect first and apply once.
  std::map<std::string, std::string> values;
  for (auto prefix : SplitComma(ParameterStorePrefix)) {
    // The closing slash keeps the prefix "/nv" from covering a sibling such as "/nvx/a". An empty
    // piece becomes "/".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    std::set<std::string> tokens_seen;  // a store that repeats a token would page for ever
    for (;;) {
      auto page = store.GetParametersByPath(prefix, token);
      if (!page) return page.error();
      for (const auto& p : page->parameters) {
        // A name no longer than the prefix would leave no option name.
        if (p.name.size() <= prefix.size()) continue;
        // With the prefix "/nv/", "/nv/log-level" becomes "log-level". A name outside the prefix
        // is kept whole.
        std::string key =
            std::string_view(p.name).starts_with(prefix) ? p.name.substr(prefix.size()) : p.name;
        // emplace leaves an existing key alone, which is what lets the earlier prefix or page win.
        values.emplace(std::move(key), p.value);
      }
      if (page->next_token.empty() || !tokens_seen.insert(page->next_token).second) break;
      token = page->next_token;
    }
  }
  // Reached only when every page has been read, so a failing store sets no options at all.
  for (const auto& [name, text] : values) SetFromSource(name, text, "awsps");
  return Error();
}

Error Config::Parse(const std::vector<std::string>& args) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  const Environment env = environment_ ? *environment_ : ProcessEnvironment();
  // Marks left by an earlier Parse would make the weaker sources skip those options.
  set_->ClearSetMarks();

  // Trial pass: the parameter-store prefix may come from any of the first three sources.
  // Its warnings would only repeat those of the real pass.
  if (Error e = ParseCommandLine(args); !e.ok()) return e;
  // Only the environment step needs silencing: the other two trial steps report through returned
  // errors.
  trial_ = true;
  ApplyEnvironment(env);
  trial_ = false;
  if (Error e = ApplyConfigFiles(); !e.ok()) return e;
  // Without this the real pass would find the trial's options marked, and the environment and
  // files would skip them.
  set_->ClearSetMarks();
  sources_.clear();

  std::unique_ptr<ParameterStore> store;
  if (!ParameterStorePrefix.empty()) {
    auto made = store_factory_(env);
    if (!made) return made.error();
    if (!*made) return Error("failed to create ssm client");
    store = std::move(*made);
  }

  if (Error e = ParseCommandLine(args); !e.ok()) return e;
  // Comes before the weaker sources are applied for real, but an error in the trial pass or in
  // creating the store has already returned by now.
  if (version_) {
    std::fputs(Sprintf("%s version %v\n", Name, Version).c_str(), stdout);
    Exit(0);
  }
  if (build_version_) {
    std::fputs((BuildVersion + "\n").c_str(), stdout);
    Exit(0);
  }
  ApplyEnvironment(env);
  if (Error e = ApplyConfigFiles(); !e.ok()) return e;
  if (store) {
    if (Error e = ApplyParameterStore(*store); !e.ok()) return e;
  }
  // Tested after all sources have been applied, so an error in any of them takes the place of the
  // help. The JSON form wins when both are asked for.
  if (help_json_) {
    UsageJSON();
    Exit(0);
  }
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return Error();
}

// Does nothing before Init. Options set by one call are marked, so a second call cannot change
// them until Parse clears the marks.
void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  if (!set_) return;
  for (const auto& [name, text] : values) SetFromSource(name, text, source);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!set_) return out;
  for (const auto& [name, o] : set_->Options()) {
    CurrentOption c;
    c.Sensitive = IsSensitive(name);
    c.Value = c.Sensitive ? "<sensitive>" : o.value->String();
    // An empty Source means the default or an option given an empty text on the command line.
    if (auto it = sources_.find(name); it != sources_.end()) c.Source = it->second;
    out.emplace(name, std::move(c));
  }
  return out;
}

}  // namespace nv::config
