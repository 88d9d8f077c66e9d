/*
 * Collects up to 64 return addresses and formats each as a line with symbol, offset and module,
 * using "?" for what cannot be resolved.
 */
#include "supervise/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>

#include "core/gofmt.h"

namespace nv::supervise {

std::string Stack(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  int shown = 0;
  // Frame 0 is Stack itself. With `skip` 2 the loop starts at frame 3, still printed as #0.
  for (int i = 1 + skip; i < n; i++) {
    Dl_info info{};
    std::string name;
    uintptr_t offset = 0;
    std::string module = "?";
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_fname != nullptr) module = info.dli_fname;
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Names that do not demangle, such as C functions, are kept raw.
        name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        offset =
            reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else if (info.dli_fbase != nullptr) {
        // With no symbol, the offset counts from the module's load address.
        offset =
            reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    if (name.empty()) name = "?";
    out += Sprintf("#%d %s+0x%x [%s]\n", shown++, name, static_cast<uint64_t>(offset), module);
  }
  return out;
}

}  // namespace nv::supervise
