/*
 * Registers the exec backend under "exec": the factory passes its argument to Open as the tool
 * name with the registry's time source, and availability and candidates delegate to the tool
 * table.
 */
#include "internal/sink/device/exec/exec.h"

namespace velmora::sink::device::exec {

void Register(Registry& reg) {
  reg.Register(
      "exec",
      [&time = reg.Time()](const std::string& arg,
                           logging::Logger log) -> errs::Result<std::shared_ptr<Sink>> {
        auto s = Open(arg, log, time);
        if (!s) return errs::Fail(s.error());
        return std::shared_ptr<Sink>(std::move(*s));
      },
      [] { return available(); });
  reg.RegisterCandidates("exec", [](const std::string&) { return candidates(); });
}

}  // namespace velmora::sink::device::exec
