/*
 * Reads the process's peak resident size through getrusage; no conversion is needed because Linux
 * reports ru_maxrss in KiB.
 */
#include "core/testing/memory.h"

#include <sys/resource.h>

namespace nv::test_memory {

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace nv::test_memory
