/*
 * Registers typed flags that write straight into variables the caller owns, then parses an
 * argument list against them. Each registration stores the default in its target at once and keeps
 * the default's text for the usage listing. Parse walks the arguments, splits off an inline value
 * and looks the name up in the sorted map. It converts the value through set, which uses parseInt
 * and parseBool, and records each name it sees. Every failure except a help request goes through
 * failf, which writes the diagnostic and the listing to the output callback before returning the
 * error.
 */
#include "internal/flags/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velmora::flags {

void FlagSet::Int(const std::string& name, int* p, int def, std::string usage) {
  *p = def;
  // The default is kept as decimal text only for PrintUsage, which hides "0"; registering a name
  // again replaces the earlier entry.
  flags_[name] = Flag{Kind::Int, p, std::to_string(def), std::move(usage)};
}

void FlagSet::String(const std::string& name, std::string* p, std::string def, std::string usage) {
  *p = def;
  flags_[name] = Flag{Kind::String, p, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* p, bool def, std::string usage) {
  *p = def;
  flags_[name] = Flag{Kind::Bool, p, def ? "true" : "false", std::move(usage)};
}

namespace {

// Integers in decimal, or with a 0x, 0o or 0b prefix, with an optional sign.
bool parseInt(std::string_view s, int& out, bool& range) {
  range = false;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one digit after it: "0x" alone stays base 10 and then fails on the
  // 'x', while "0b1" reads as 1.
  if (body.size() > 2 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) body.remove_prefix(2);
  }
  if (body.empty()) return false;
  long long v = 0;
  for (char c : body) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters pass the scan above but only count where the base allows them, so "1f" fails in base
    // 10 and "2" fails in base 2.
    if (d >= base) return false;
    // Checked before multiplying, so v never overflows the long long.
    if (v > (LLONG_MAX - d) / base) {
      range = true;
      return false;
    }
    v = v * base + d;
  }
  // The value is built as a positive magnitude and negated here, so "-2147483648" gives 2147483648
  // and then -2147483648, which still fits INT_MIN.
  if (neg) v = -v;
  if (v < INT_MIN || v > INT_MAX) {
    range = true;
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the result and then returns true.
    if (s == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

errs::Status FlagSet::set(const Flag& f, std::string_view value) const {
  switch (f.kind) {
    case Kind::Int: {
      int v;
      bool range;
      if (!parseInt(value, v, range)) {
        // range separates an overflow such as "99999999999" from text that is not a number.
        return errs::Fail(errs::Error(range ? "value out of range" : "parse error"));
      }
      *static_cast<int*>(f.p) = v;
      return {};
    }
    case Kind::String: *static_cast<std::string*>(f.p) = std::string(value); return {};
    case Kind::Bool: {
      bool v;
      if (!parseBool(value, v)) return errs::Fail(errs::Error("parse error"));
      *static_cast<bool*>(f.p) = v;
      return {};
    }
  }
  return {};
}

errs::Error FlagSet::failf(std::string text) const {
  if (out_) {
    out_(text + "\n");
    PrintUsage();
  }
  return errs::Error(std::move(text));
}

errs::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An argument shorter than two characters or without a leading dash ends the flags and is not
    // consumed, so a lone "-" becomes the first positional argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x" (name "-x") and "-=x" (empty name); a lone "--" was handled above.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errs::Fail(failf("bad flag syntax: " + s));
    }
    i++;
    bool hasValue = false;
    std::string value;
    // "--name=x y" gives name "name" and value "x y"; "--name=" gives an empty value that still
    // counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is built in only when no flag of that name is registered; it prints the listing
      // without a diagnostic line and skips failf.
      if (name == "help" || name == "h") {
        PrintUsage();
        return errs::Fail(ErrHelp);
      }
      return errs::Fail(failf("flag provided but not defined: -" + name));
    }
    const Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean never consumes the next argument, so only the "=value" form can set it false.
      if (!hasValue) value = "true";
      if (auto st = set(f, value); !st) {
        return errs::Fail(failf(fmt::format("invalid boolean value {} for -{}: {}",
                                            errs::Quote(value), name, st.error())));
      }
    } else {
      // The next argument is taken whatever it looks like, so "--name -v" sets name to "-v".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return errs::Fail(failf("flag needs an argument: -" + name));
      if (auto st = set(f, value); !st) {
        return errs::Fail(failf(fmt::format("invalid value {} for flag -{}: {}", errs::Quote(value),
                                            name, st.error())));
      }
    }
    seen_[name] = true;
  }
  // i is past the last flag and past any "--"; an early error return leaves rest_ as it was.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintUsage() const {
  if (!out_) return;
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::Int) line += " int";
    if (f.kind == Kind::String) line += " string";
    // "  -" plus a one-letter name is 4 characters, and only booleans get no type word, so only
    // one-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    // Defaults that read as zero are left out; string defaults are quoted.
    bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero) {
      line += f.kind == Kind::String ? " (default " + errs::Quote(f.def) + ")"
                                     : " (default " + f.def + ")";
    }
    text += line + "\n";
  }
  out_(text);
}

}  // namespace velmora::flags
