// The application package: a ZIP archive built into the executable, extracted into the app folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "system.h"

namespace corvidel {

// The archive's bytes, generated at build time from the package folder.
extern const uint8_t kPayload[];
extern const size_t kPayloadSize;

// True when an entry name, once cleaned, must not be written: it holds ".." anywhere or a NUL,
// or is an absolute Windows path.
bool unsafeEntryName(const std::string& cleaned);

// Writes every entry of the archive under dest, streaming each one through inflate into its file.
Error extractArchive(System& sys, const uint8_t* data, size_t size, const std::string& dest);

// extractArchive over the built-in package.
Error extractPayload(System& sys, const std::string& dest);

}  // namespace corvidel
