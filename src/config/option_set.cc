/*
 * Holds options by name and applies texts to them, from a single call or a whole argument list.
 * Declare takes ownership of a value, and Set and ParseArgs hand text to it and add the name to
 * actual_ only once the value has accepted it. ParseArgs works from left to right, so options
 * before a failing argument keep their new values.
 */
#include "config/option_set.h"

#include "core/gofmt.h"
#include "core/panic.h"

namespace nv::config {

void OptionSet::Declare(std::string_view name, std::string_view usage,
                        std::unique_ptr<Value> value) {
  if (options_.count(name)) throw Panic(Sprintf("%s flag redefined: %s", name_, name));
  Option o;
  o.name = name;
  o.usage = usage;
  // Taken before any source is applied, so it records the declared default; it must also precede
  // the move below.
  o.default_text = value->String();
  o.value = std::move(value);
  options_.emplace(o.name, std::move(o));
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Error OptionSet::Set(std::string_view name, std::string_view text) {
  auto it = options_.find(name);
  if (it == options_.end()) return Errorf("no such flag -%s", name);
  if (Error e = it->second.value->Set(text); !e.ok()) return e;
  actual_.emplace(name);
  return Error();
}

Error OptionSet::ParseArgs(const std::vector<std::string>& args,
                           std::vector<std::string>* set_names,
                           const std::function<bool(std::string_view)>& is_sensitive) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view s = args[i];
    // A lone "-" and the first argument that is not an option end the options.
    if (s.size() < 2 || s[0] != '-') return Error();
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return Error();  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    // "---flag" leaves "-flag" here and "-=x" leaves "=x"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Errorf("bad flag syntax: %s", s);
    }
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=", so a value may contain more of them. "-name=" has a value, the
    // empty text, and does not consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) return Errorf("flag provided but not defined: -%s", name);
    Value& v = *it->second.value;
    // A secret's text never reaches an error message.
    auto shown = [&](std::string_view text) -> std::string {
      return is_sensitive(name) ? std::string("<sensitive>") : std::string(text);
    };
    // A boolean never takes the next argument: in "-flag false" the flag becomes true and "false"
    // ends the options.
    if (v.IsBoolFlag()) {
      if (has_value) {
        if (Error e = v.Set(value); !e.ok()) {
          return Errorf("invalid boolean value %q for -%s: %v", shown(value), name, e);
        }
      } else if (Error e = v.Set("true"); !e.ok()) {
        return Errorf("invalid boolean flag %s: %v", name, e);
      }
    } else {
      if (!has_value && i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "-name -flag" sets name to
        // "-flag". The index moves on so that it is not read again as an option.
        value = args[++i];
        has_value = true;
      }
      if (!has_value) return Errorf("flag needs an argument: -%s", name);
      if (Error e = v.Set(value); !e.ok()) {
        return Errorf("invalid value %q for flag -%s: %v", shown(value), name, e);
      }
    }
    actual_.emplace(name);
    // Names are appended in argument order, and a repeated option appears again.
    if (set_names) set_names->emplace_back(name);
  }
  return Error();
}

}  // namespace nv::config
