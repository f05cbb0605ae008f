#include "cmd/velmora/options.h"

#include "internal/logging/logging.h"

namespace velmora::cmd {

bool isVersionRequest(const std::vector<std::string>& args) {
  auto isVersion = [](const std::string& a) { return a == "--version" || a == "-version"; };
  if (args.size() == 1) return isVersion(args[0]);
  if (args.size() == 2) return args[0] == "run" && isVersion(args[1]);
  return false;
}

namespace {

// Matches "--name" / "-name" (exact) or "--name=" / "-name=" (joined value).
enum class Form { None, Exact, Joined };
Form matchFlag(const std::string& arg, std::string_view name, std::string& joined) {
  for (std::string_view dashes : {"--", "-"}) {
    std::string flag = std::string(dashes) + std::string(name);
    if (arg == flag) return Form::Exact;
    if (arg.starts_with(flag + "=")) {
      joined = arg.substr(flag.size() + 1);
      return Form::Joined;
    }
  }
  return Form::None;
}

}  // namespace

errs::Result<Options> parseOptions(const std::vector<std::string>& args,
                                   const config::EnvLookup& env, flags::FlagSet::Output diag) {
  Options o;
  o.logLevel = env("VELMORA_LOG");
  if (o.logLevel.empty()) o.logLevel = "info";

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i == 0 && a == "run") continue;
    if (a == "-v" || a == "--verbose") {
      o.logLevel = "debug";
      continue;
    }
    std::string joined;
    if (Form f = matchFlag(a, "host", joined); f != Form::None) {
      if (f == Form::Joined) {
        o.host = joined;
      } else if (i + 1 < args.size()) {
        o.host = args[++i];
      } else {
        return errs::Fail(errs::Error("flag needs an argument: --host"));
      }
      continue;
    }
    if (Form f = matchFlag(a, "output", joined); f != Form::None) {
      if (f == Form::Joined) {
        o.output = joined;
      } else if (i + 1 < args.size()) {
        o.output = args[++i];
      } else {
        return errs::Fail(errs::Error("flag needs an argument: --output"));
      }
      continue;
    }
    o.remaining.push_back(a);
  }
  if (o.host.empty()) o.host = env("VELMORA_HOST");
  if (o.output.empty()) o.output = env("VELMORA_OUTPUT");

  if (auto st = validateConfigFlags(o.remaining, std::move(diag)); !st) {
    return errs::Fail(st.error());
  }
  return o;
}

errs::Status validateConfigFlags(const std::vector<std::string>& args,
                                 flags::FlagSet::Output diag) {
  if (!diag) diag = logging::StderrWriter();
  config::FlagValues discarded;
  flags::FlagSet fs("velmora", std::move(diag));
  config::DefineFlags(fs, discarded);
  if (auto st = fs.Parse(args); !st) return st;
  if (!fs.Args().empty()) {
    return errs::Fail(
        errs::Errorf("unexpected argument {} (flags only; flags after a positional would be "
                     "ignored)",
                     errs::Quote(fs.Args().front())));
  }
  return {};
}

}  // namespace velmora::cmd
