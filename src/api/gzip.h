// gzip compression of request bodies. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::api {

// The gzip form of `data` at `level` (-1 is zlib's default level).
Result<std::string> Gzip(std::string_view data, int level = -1);

}  // namespace nv::api
