// Test helper: the process logger's capture, shared by every subsystem's tests.
#pragma once

#include "log/testing_log.h"

namespace nv::net {

using CapturedLog = log::CapturedLog;

}  // namespace nv::net
