// Stack traces of the calling thread, symbolised with the dynamic symbol table (binaries
// link with -rdynamic so that the agent's own functions have names). Thread-safe.
#pragma once

#include <string>

namespace nv::supervise {

// The calling thread's stack, innermost first, one frame per line:
// "#3 nv::supervise::Run(...)+0x1c4 [/usr/bin/agent]". `skip` leaves out that many
// innermost frames besides Stack itself.
std::string Stack(int skip = 0);

}  // namespace nv::supervise
