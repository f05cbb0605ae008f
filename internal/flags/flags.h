// A command-line flag parser: flags take one or two dashes, a value joined by
// '=' or as the next argument (booleans take no separate value), and parsing
// stops at the first argument that is not a flag, or after "--". Errors are
// returned, after a diagnostic and the flag listing are written out.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::flags {

inline const errs::Kind ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, Output out) : name_(std::move(name)), out_(std::move(out)) {}

  void Int(const std::string& name, int* p, int def, std::string usage);
  void String(const std::string& name, std::string* p, std::string def, std::string usage);
  void Bool(const std::string& name, bool* p, bool def, std::string usage);

  errs::Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Seen(const std::string& name) const { return seen_.contains(name); }

  // "Usage of NAME:" and one entry per flag, sorted by name.
  void PrintUsage() const;

 private:
  enum class Kind { Int, String, Bool };
  struct Flag {
    Kind kind;
    void* p;
    std::string def;
    std::string usage;
  };
  errs::Status set(const Flag& f, std::string_view value) const;
  errs::Error failf(std::string text) const;

  std::string name_;
  Output out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> seen_;
};

}  // namespace velmora::flags
