#include "test_support.h"

#include <zlib.h>

#include <cctype>
#include <stdexcept>

namespace corvidel::testing {
namespace {

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

std::string deflateRaw(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The quote characters of PowerShell as UTF-8 sequences, or 0 when `s` has none at pos.
size_t quoteLen(const std::string& s, size_t pos) {
  if (s[pos] == '\'') return 1;
  if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos]) == 0xE2 &&
      static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
      static_cast<unsigned char>(s[pos + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[pos + 2]) <= 0x9B)
    return 3;
  return 0;
}

bool likeAt(const std::string& t, size_t ti, const std::string& p, size_t pi) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      for (size_t k = ti; k <= t.size(); ++k)
        if (likeAt(t, k, p, pi + 1)) return true;
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      ++ti;
      ++pi;
      continue;
    }
    if (c == '[') {
      size_t close = p.find(']', pi + 1);
      if (close == std::string::npos) throw std::runtime_error("bad pattern: " + p);
      bool hit = false;
      for (size_t k = pi + 1; k < close; ++k)
        if (std::tolower(static_cast<unsigned char>(p[k])) ==
            std::tolower(static_cast<unsigned char>(t[ti])))
          hit = true;
      if (!hit) return false;
      ++ti;
      pi = close + 1;
      continue;
    }
    if (c == '`' && pi + 1 < p.size()) c = p[++pi];
    if (std::tolower(static_cast<unsigned char>(c)) !=
        std::tolower(static_cast<unsigned char>(t[ti])))
      return false;
    ++ti;
    ++pi;
  }
  return ti == t.size();
}

}  // namespace

std::vector<uint8_t> makeZip(const std::vector<ZipItem>& entries) {
  std::vector<uint8_t> out, central;
  for (const ZipItem& e : entries) {
    std::string stored = e.method == 8 ? deflateRaw(e.data) : e.data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.badCrc) crc ^= 0x5A5A5A5A;
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(stored.size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), stored.begin(), stored.end());

    put32(central, 0x02014b50);
    put16(central, (static_cast<uint32_t>(e.creator) << 8) | 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(stored.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.externalAttrs);
    put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

std::vector<std::string> parseCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  // argv[0]: up to the next blank, or enclosed in quotes without escapes.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') first += line[i++];
  }
  args.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::string psSingleQuoted(const std::string& s, size_t& pos) {
  std::string out;
  while (pos < s.size()) {
    size_t q = quoteLen(s, pos);
    if (q == 0) {
      out += s[pos++];
      continue;
    }
    size_t q2 = pos + q < s.size() ? quoteLen(s, pos + q) : 0;
    if (q2 != 0) {  // a doubled quote stands for the second one
      out.append(s, pos + q, q2);
      pos += q + q2;
      continue;
    }
    pos += q;
    return out;
  }
  throw std::runtime_error("unterminated single-quoted string");
}

bool psLike(const std::string& text, const std::string& pattern) {
  return likeAt(text, 0, pattern, 0);
}

}  // namespace corvidel::testing
