/*
 * Loads shared libraries with dlopen and wraps each handle in a move-only Lib that closes it on
 * destruction. Open tries each name in order and checks the required symbols with verify. It
 * returns the first library that passes, or an error of kind ErrUnavailable.
 */
#include "internal/dl/dl.h"

#include <dlfcn.h>

#include <optional>

namespace velmora::dl {

Lib& Lib::operator=(Lib&& o) noexcept {
  if (this != &o) {
    // The current handle is released before taking o's; the self-check stops a self-move from
    // closing its own handle.
    Close();
    handle_ = o.handle_;
    name_ = std::move(o.name_);
    o.handle_ = nullptr;
  }
  return *this;
}

void* Lib::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

errs::Status Lib::Close() {
  if (handle_ == nullptr) return {};
  void* h = handle_;
  // handle_ is cleared before dlclose, so a second Close returns success even when the first one
  // failed.
  handle_ = nullptr;
  if (dlclose(h) != 0) {
    const char* e = dlerror();
    return errs::Fail(errs::Error(e ? e : "dlclose failed"));
  }
  return {};
}

// Stops at the first unresolved symbol. An empty symbol list gives "".
std::string verify(void* handle, const std::vector<std::string>& symbols) {
  for (const auto& s : symbols) {
    if (dlsym(handle, s.c_str()) == nullptr) return s;
  }
  return "";
}

errs::Result<Lib> Open(const std::vector<std::string>& names,
                       const std::vector<std::string>& symbols) {
  const errs::Error kind(ErrUnavailable);
  std::optional<std::string> lastErr;
  for (const auto& name : names) {
    // Clears any earlier loader error, so the dlerror below reports this dlopen.
    dlerror();
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) {
      const char* e = dlerror();
      // Only the last failing name's message is kept for the final error.
      lastErr = e ? std::optional<std::string>(e) : std::nullopt;
      continue;
    }
    if (std::string missing = verify(h, symbols); !missing.empty()) {
      dlclose(h);
      return errs::Fail(
          errs::Wrapf(kind, "{}: {} missing symbol {}", kind, name, errs::Quote(missing)));
    }
    Lib lib;
    lib.handle_ = h;
    lib.name_ = name;
    return lib;
  }
  if (lastErr) return errs::Fail(errs::Wrapf(kind, "{}: {}", kind, *lastErr));
  // Reached with an empty name list, or when the loader gave no message; for {} the text ends
  // "none of [] loaded".
  std::string list;
  for (const auto& n : names)
    list += (list.empty() ? "" : " ") + n;
  return errs::Fail(errs::Wrapf(kind, "{}: none of [{}] loaded", kind, list));
}

}  // namespace velmora::dl
