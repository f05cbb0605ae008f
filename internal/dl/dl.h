// Run-time loading of optional native libraries: the first of a list of
// shared-object names that loads, with every required symbol checked up front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::dl {

// Every loading failure wraps this kind.
inline const errs::Kind ErrUnavailable{"dl: shared library unavailable"};

class Lib {
 public:
  Lib() = default;
  ~Lib() { Close(); }
  Lib(Lib&& o) noexcept : handle_(o.handle_), name_(std::move(o.name_)) { o.handle_ = nullptr; }
  Lib& operator=(Lib&& o) noexcept;
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;

  const std::string& Name() const { return name_; }
  bool IsOpen() const { return handle_ != nullptr; }
  // The address of a symbol that Open verified (nullptr for any other).
  void* Symbol(const char* name) const;
  template <class Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // Closing twice is harmless.
  errs::Status Close();

 private:
  friend errs::Result<Lib> Open(const std::vector<std::string>&, const std::vector<std::string>&);
  void* handle_ = nullptr;
  std::string name_;
};

// Opens the first name the dynamic loader accepts (RTLD_NOW | RTLD_GLOBAL) and
// checks every symbol. A library that opens but lacks a symbol fails at once:
// later names are not tried.
errs::Result<Lib> Open(const std::vector<std::string>& names,
                       const std::vector<std::string>& symbols);

// The first symbol that does not resolve in handle, or "".
std::string verify(void* handle, const std::vector<std::string>& symbols);

}  // namespace velmora::dl
