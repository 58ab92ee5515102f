// Helpers for the tests: a small ZIP writer, the Windows C runtime's argument parser and the two
// PowerShell rules that the setup program's commands depend on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvidel::testing {

struct ZipItem {
  std::string name;
  std::string data;
  uint16_t method = 8;  // 8 deflate, 0 stored
  uint32_t externalAttrs = 0100644u << 16;
  uint16_t creator = 3;  // Unix
  bool badCrc = false;   // record a CRC-32 that does not match
};

// A ZIP archive with the entries in order.
std::vector<uint8_t> makeZip(const std::vector<ZipItem>& entries);

// The arguments that the Windows C runtime makes of a command line (argv[0] included).
std::vector<std::string> parseCommandLine(const std::string& line);

// The content of a PowerShell single-quoted string whose body starts at `pos` (just after the
// opening quote); pos ends just after the closing quote. Any of ' U+2018..U+201B opens, closes
// and, doubled, stands for itself.
std::string psSingleQuoted(const std::string& s, size_t& pos);

// PowerShell's -like (case-insensitive for ASCII): * ? [set] and backtick escapes.
bool psLike(const std::string& text, const std::string& pattern);

}  // namespace corvidel::testing
