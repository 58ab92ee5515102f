// Windows path rules as pure string functions: cleaning, joining, absolute paths, and a case
// folding for hosts. They run the same on any host.
#pragma once

#include <string>
#include <string_view>

namespace winpath {

// The volume at the start of the path: "C:" for a drive, "\\host\share" for a UNC path, or "".
std::string volumeName(std::string_view path);

// Lexical cleaning: forward slashes become backslashes, repeated separators collapse, "."
// elements drop and each ".." cancels the element before it ("..' at the root of a rooted path
// drops; leading ".." of a relative path stay). The volume is kept. An empty result is ".".
std::string clean(std::string_view path);

// Joins the non-empty parts with a backslash and cleans the result.
std::string join(std::string_view a, std::string_view b);
template <typename... More>
std::string join(std::string_view a, std::string_view b, More... more) {
  return join(join(a, b), more...);
}

// True for a drive letter, a colon and a separator, or a path that begins with two separators.
bool isAbs(std::string_view path);

// The path made absolute against `cwd` (itself absolute) and cleaned.
std::string absolute(std::string_view path, std::string_view cwd);

// Simple Unicode case folding of UTF-8 text (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic); bytes that are not valid UTF-8 stand as they are. An approximation for hosts: the
// setup program compares names through System, with the rules of Windows itself.
std::string foldCase(std::string_view s);

}  // namespace winpath
