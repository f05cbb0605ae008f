// The command line: the options the entry resolves itself, and the pre-pass
// over the flags that the configuration loader reads.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/errs/errs.h"
#include "internal/flags/flags.h"

namespace velmora::cmd {

struct Options {
  std::string logLevel;                // free text; "debug" with -v
  std::string host;                    // bind host, empty for every interface
  std::string output;                  // output spec, empty for "auto"
  std::vector<std::string> remaining;  // flags for the configuration loader
};

// True for exactly --version or -version, alone or after "run".
bool isVersionRequest(const std::vector<std::string>& args);

// True for exactly -h, -help or --help, alone or after "run".
bool isHelpRequest(const std::vector<std::string>& args);
// Every flag with its variable, default and meaning, as the README lists them.
std::string helpText();

// Resolves -v/--verbose, --host and --output wherever they stand, falls back
// to VELMORA_LOG, VELMORA_HOST and VELMORA_OUTPUT, and checks the rest with
// validateConfigFlags. diag receives the flag parser's diagnostics.
errs::Result<Options> parseOptions(const std::vector<std::string>& args,
                                   const config::EnvLookup& env,
                                   flags::FlagSet::Output diag = nullptr);

// Parses args with the configuration's flags (values discarded) and refuses
// anything left over after them.
errs::Status validateConfigFlags(const std::vector<std::string>& args,
                                 flags::FlagSet::Output diag = nullptr);

}  // namespace velmora::cmd
