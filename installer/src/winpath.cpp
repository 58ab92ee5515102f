#include "winpath.h"

#include <cstdint>
#include <vector>

namespace winpath {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string volumeName(std::string_view path) {
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':')
    return std::string(path.substr(0, 2));
  // UNC: two separators, a host, a separator, a share.
  if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !isSep(path[n])) ++n;
    if (n < path.size() - 1) {
      size_t host_end = n;
      ++n;
      if (!isSep(path[n])) {
        while (n < path.size() && !isSep(path[n])) ++n;
        std::string v(path.substr(0, n));
        v[0] = v[1] = v[host_end] = '\\';
        return v;
      }
    }
  }
  return "";
}

std::string clean(std::string_view path) {
  std::string vol = volumeName(path);
  std::string_view rest = path.substr(vol.size());
  bool rooted = !rest.empty() && isSep(rest[0]);
  // A path that begins with two separators but has no complete UNC volume keeps them both, so
  // that it still reads as absolute.
  if (vol.empty() && rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) vol = "\\";

  std::vector<std::string_view> elems;
  size_t dotdot_floor = 0;  // elements before this index are leading ".." of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view e = rest.substr(start, i - start);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdot_floor) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        dotdot_floor = elems.size();
      }
      continue;
    }
    elems.push_back(e);
  }

  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(elems[k].data(), elems[k].size());
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '\\';
  s.append(b.data(), b.size());
  return clean(s);
}

bool isAbs(std::string_view path) {
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSep(path[2])) return true;
  return path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
}

std::string absolute(std::string_view path, std::string_view cwd) {
  if (isAbs(path)) return clean(path);
  std::string cwdVol = volumeName(cwd);
  if (!path.empty() && isSep(path[0])) return clean(cwdVol + std::string(path));
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    // Drive-relative ("C:x"): relative to cwd when it is on that drive, else to the drive's root.
    std::string drive(path.substr(0, 2));
    if (foldCase(drive) == foldCase(cwdVol)) return join(cwd, path.substr(2));
    return clean(drive + "\\" + std::string(path.substr(2)));
  }
  return join(cwd, path);
}

namespace {

uint32_t foldRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0xB5) return 0x3BC;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_upper) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

void putRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(foldRune(c));
      ++i;
      continue;
    }
    // Decode two- and three-byte sequences; anything else is copied byte by byte.
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (s[i + 1] & 0xC0) == 0x80) {
      uint32_t r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      if (r >= 0x80) {
        putRune(out, foldRune(r));
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace winpath
