// The configuration object: every option of the program is declared once here and set from
// the command line, the "NV_" environment, JSON configuration files, the parameter store and,
// later, the backend API, in that order of precedence. It remembers which source set each
// option, prints the usage texts and never shows the text of a sensitive option.
// Not thread-safe: all calls happen on the start-up path before the agent's tasks start.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/option_set.h"
#include "config/parameter_store.h"
#include "config/value.h"
#include "core/error.h"
#include "core/gofmt.h"
#include "core/panic.h"

namespace nv::config {

struct CurrentOption {
  std::string Value;   // current text; "<sensitive>" for a sensitive option
  std::string Source;  // "cmdline", "environ", "cfgfile", "awsps", "api"; empty at the default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  // Identity, filled by the entry point before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string BuildVersion;
  std::string EnvPrefix;
  // Bound to the options config-file, parameter-store-prefix and config-file-strict; their
  // values at Init become those options' defaults.
  std::string ConfigFile;
  std::string ParameterStorePrefix;
  bool ConfigFileStrict = true;

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set and declares the built-in options, unless that was done already;
  // always starts with no recorded sources.
  void Init();
  // Forgets every option and the hidden and sensitive lists (Init starts afresh).
  void Reset();

  // Declares an option bound to `var`: bool, any integer or enumeration, double, a
  // std::chrono duration, std::string (or a type derived from it), or a Value. Any other
  // kind panics with "variable type not supported for option <name>".
  template <class T>
  void Add(T* var, std::string_view name, std::string_view usage);
  // Sets `var` to `def`, then declares it as Add does.
  template <class T, class D>
  void Var(T* var, std::string_view name, const D& def, std::string_view usage) {
    *var = def;
    Add(var, name, usage);
  }

  // Leaves the options out of the usage texts.
  void Hide(std::initializer_list<std::string_view> names);
  // Marks an option as carrying a secret. Options named "secret-..." are sensitive anyway.
  void MarkSensitive(std::string_view name);
  bool IsSensitive(std::string_view name) const;

  // Reads every source (args exclude the program name) and returns the first error. Prints
  // and exits with status 0 for version, build-version, help and help-json.
  Error Parse(const std::vector<std::string>& args);

  // Applies option texts from an outside source to options no source has set yet. Unknown
  // names are skipped; a text the option refuses is skipped with a warning.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // One entry per declared option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // The usage text (hidden options only with show_hidden), printed to standard output.
  void Usage(bool show_hidden) const;
  std::string UsageText(bool show_hidden) const;
  // The JSON description, printed to standard output.
  void UsageJSON() const;
  std::string UsageJSONText() const;

  // Option name -> text for the environment entries that carry EnvPrefix + "_".
  std::map<std::string, std::string> Normalize(const Environment& environment) const;

  // Whether a source has set the option in the current pass.
  bool IsSet(std::string_view name) const { return set_ && set_->IsSet(name); }
  // The current text of an option (empty for an unknown one).
  std::string Get(std::string_view name) const;
  // Option name -> source name.
  const std::map<std::string, std::string, std::less<>>& sources() const { return sources_; }
  const std::vector<std::string>& hidden() const { return hidden_; }

  // Replaces the process environment that Parse reads (tests, and callers that filter it).
  void SetEnvironment(Environment env) { environment_ = std::move(env); }
  // Replaces the parameter-store client factory (default: the AWS SSM client).
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    store_factory_ = std::move(factory);
  }

 private:
  void Declare(std::string_view name, std::string_view usage, std::unique_ptr<Value> value);
  Error ParseCommandLine(const std::vector<std::string>& args);
  void ApplyEnvironment(const Environment& env);
  Error ApplyConfigFiles();
  Error ApplyParameterStore(ParameterStore& store);
  // Sets an option not yet set from an optional source; false when skipped or refused.
  bool SetFromSource(std::string_view name, std::string_view text, std::string_view source);
  bool IsHidden(std::string_view name) const;

  std::unique_ptr<OptionSet> set_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::optional<Environment> environment_;
  ParameterStoreFactory store_factory_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
  bool trial_ = false;
};

template <class T>
void Config::Add(T* var, std::string_view name, std::string_view usage) {
  std::unique_ptr<Value> v;
  if constexpr (std::is_base_of_v<Value, T>) {
    v = std::make_unique<ValueRef>(var);
  } else if constexpr (std::is_same_v<T, bool>) {
    v = std::make_unique<BoolValue>(var);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    v = std::make_unique<IntValue<T>>(var);
  } else if constexpr (std::is_same_v<T, double>) {
    v = std::make_unique<FloatValue>(var);
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    v = std::make_unique<DurationValue<T>>(var);
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    v = std::make_unique<StringValue<T>>(var);
  } else {
    throw Panic(Sprintf("variable type not supported for option %s", name));
  }
  Declare(name, usage, std::move(v));
}

}  // namespace nv::config
