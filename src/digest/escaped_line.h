// The escaped line format of statement files (one statement per line): "\\" stands for a
// backslash, "\n" for a newline and "\r" for a carriage return. Pure function; thread-safe.
#pragma once

#include <string>

namespace nv::digest {

// Decodes one escaped line in place, left to right; any other backslash stays as it is.
void UnescapeLine(std::string* line);

}  // namespace nv::digest
