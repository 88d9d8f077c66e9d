// The option set: named options with their usage text, default text and value, the marks of
// which options have been set, and the command-line reader with its exact error texts.
// Not thread-safe: used on the start-up path only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/error.h"

namespace nv::config {

struct Option {
  std::string name;
  std::string usage;
  std::string default_text;  // the value's text when it was declared
  std::unique_ptr<Value> value;
};

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // Declares an option; a second declaration of the same name panics with
  // "<set name> flag redefined: <name>".
  void Declare(std::string_view name, std::string_view usage, std::unique_ptr<Value> value);

  // The option, or null.
  const Option* Lookup(std::string_view name) const;

  // Sets an option from text and marks it as set. Unknown names give
  // "no such flag -<name>"; a value error is returned unchanged and leaves the mark alone.
  Error Set(std::string_view name, std::string_view text);

  // Reads command-line arguments (without the program name), appending the names it set to
  // `set_names`; returns the first error. An option for which `is_sensitive` is true never
  // has its text repeated in an error.
  Error ParseArgs(const std::vector<std::string>& args, std::vector<std::string>* set_names,
                  const std::function<bool(std::string_view)>& is_sensitive);

  bool IsSet(std::string_view name) const { return actual_.count(name) != 0; }
  void ClearSetMarks() { actual_.clear(); }

  // Options in lexicographic order of their names.
  const std::map<std::string, Option, std::less<>>& Options() const { return options_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string, std::less<>> actual_;
};

}  // namespace nv::config
