/*
 * Splits the command line into the few options the entry point resolves itself (log level, bind
 * host and output spec) and the rest, which must still parse as the configuration loader's flags.
 * parseOptions walks the arguments once and uses matchFlag to accept one- or two-dash forms with a
 * joined or separate value. It applies environment fallbacks only to values still empty, then
 * hands the leftovers to validateConfigFlags. That function runs a throwaway flag set, so unknown
 * flags and stray positionals fail before the node starts.
 */
#include "cmd/velmora/options.h"

#include "internal/logging/logging.h"

namespace velmora::cmd {

bool isVersionRequest(const std::vector<std::string>& args) {
  auto isVersion = [](const std::string& a) { return a == "--version" || a == "-version"; };
  // A request must be exactly one argument: {"--version"} matches, but {"--version","-v"} does not
  // and goes on to a normal parse.
  if (args.size() == 1) return isVersion(args[0]);
  if (args.size() == 2) return args[0] == "run" && isVersion(args[1]);
  return false;
}

bool isHelpRequest(const std::vector<std::string>& args) {
  auto isHelp = [](const std::string& a) { return a == "-h" || a == "-help" || a == "--help"; };
  if (args.size() == 1) return isHelp(args[0]);
  if (args.size() == 2) return args[0] == "run" && isHelp(args[1]);
  return false;
}

std::string helpText() {
  return R"(Usage: velmora [run] [flags]

Every flag takes one or two dashes and its value after '=' or as the next
argument. The variable applies when the flag is absent.

  flag                    variable                      default
  --version                                             print the version and exit
  -h, --help                                            print this help and exit
  -v, --verbose           VELMORA_LOG                   info
      log level: debug, info, warn/warning, error (-v means debug)
  --host ADDR             VELMORA_HOST                  all interfaces
      IP address every listening socket binds to
  --output SPEC           VELMORA_OUTPUT                auto
      audio output of the local player: alsa:DEVICE, exec:TOOL, file:PATH, null
  --role ROLES            VELMORA_ROLE                  both
      master, playback, or both (master,playback, all, both)
  --data DIR              VELMORA_DATA_DIR              ./data
      data directory, holds node.json
  --media DIR             VELMORA_MEDIA_DIR             DATA/media
      media directory
  --name NAME                                           first 8 hex digits of the node ID
      node name, used on the first start only
  --http-port N           VELMORA_HTTP_PORT             8080
      HTTP API base port
  --stream-port N         VELMORA_STREAM_PORT           9090
      stream and clock base port
  --source-port N         VELMORA_SOURCE_PORT           9200
      audio source base port
  --control-port N        VELMORA_CONTROL_PORT          9300
      playback control base port
  --gossip-port N         VELMORA_GOSSIP_PORT           7946
      gossip membership base port
  --join SEEDS            VELMORA_JOIN                  none
      gossip seeds, host:gossipPort,...
  --no-mdns               VELMORA_NO_MDNS               off
      disable mDNS discovery
  --media-index BOOL      VELMORA_MEDIA_INDEX           true
      build the searchable media index
  --media-index-interval D  VELMORA_MEDIA_INDEX_INTERVAL  5m
      media index rescan interval (90s, 1h30m, ...)
  --cluster-key KEY       VELMORA_CLUSTER_KEY           none
      gossip cluster key: a file holding it, or the key itself (32 bytes as
      64 hex digits or base64); every master of a cluster needs the same key

                          VELMORA_ALSA_LATENCY_MS       40
      buffer latency requested from ALSA devices, 20 to 500 ms

A port that is not given is a base: when it is taken, the next of up to 64
ports is tried. A port given by flag or variable is pinned and used as is.
)";
}

namespace {

// Matches "--name" / "-name" (exact) or "--name=" / "-name=" (joined value).
enum class Form { None, Exact, Joined };
// Tries "--" before "-". For "--host=a" the first pass sets joined to "a" and returns Joined.
// "--hostname" matches neither form, because the check needs either equality or the flag followed
// by "=".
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
  // The environment level is only the starting value, so a later -v overrides it:
  // VELMORA_LOG=error with --verbose ends as debug.
  o.logLevel = env("VELMORA_LOG");
  if (o.logLevel.empty()) o.logLevel = "info";

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // "run" is skipped only as the first argument; anywhere else it goes to remaining, and the
    // pre-pass rejects it as a positional.
    if (i == 0 && a == "run") continue;
    if (a == "-v" || a == "--verbose") {
      o.logLevel = "debug";
      continue;
    }
    std::string joined;
    if (Form f = matchFlag(a, "host", joined); f != Form::None) {
      if (f == Form::Joined) {
        // An empty joined value ("--host=") leaves host empty, so the VELMORA_HOST fallback below
        // still applies.
        o.host = joined;
      } else if (i + 1 < args.size()) {
        // The next argument is consumed before the loop can inspect it, so in "--output -v" the
        // "-v" becomes the value, not the verbose flag.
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
  // The fallbacks are applied after the loop, so a flag wins over its variable, but a flag with an
  // empty value counts as absent.
  if (o.host.empty()) o.host = env("VELMORA_HOST");
  if (o.output.empty()) o.output = env("VELMORA_OUTPUT");

  // The parser's own error text, for example "flag provided but not defined: -hostname", is passed
  // through unchanged.
  if (auto st = validateConfigFlags(o.remaining, std::move(diag)); !st) {
    return errs::Fail(st.error());
  }
  return o;
}

errs::Status validateConfigFlags(const std::vector<std::string>& args,
                                 flags::FlagSet::Output diag) {
  // Without a caller-supplied sink, the parser's diagnostics go to stderr.
  if (!diag) diag = logging::StderrWriter();
  // Parsed values land in a local that is dropped; only whether the flags parse matters here.
  config::FlagValues discarded;
  flags::FlagSet fs("velmora", std::move(diag));
  config::DefineFlags(fs, discarded);
  if (auto st = fs.Parse(args); !st) return st;
  // Parsing stops at the first positional, so anything after it would be skipped silently; the
  // first leftover is quoted in the error instead.
  if (!fs.Args().empty()) {
    return errs::Fail(
        errs::Errorf("unexpected argument {} (flags only; flags after a positional would be "
                     "ignored)",
                     errs::Quote(fs.Args().front())));
  }
  return {};
}

}  // namespace velmora::cmd
