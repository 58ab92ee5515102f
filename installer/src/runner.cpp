#include "runner.h"

#include <cstdio>

#include "log.h"
#include "winpath.h"

namespace corvidel {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsQuotes = arg.find_first_of(" \t") != std::string_view::npos;
  bool needsEscapes = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!needsQuotes && !needsEscapes) return std::string(arg);

  std::string out;
  if (needsQuotes) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote gets one of its own.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (needsQuotes) {
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

std::optional<std::string> lookPath(const std::string& program, const std::string& pathVar,
                                    const std::function<bool(const std::string&)>& isFile) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  bool hasExt = program.find('.') != std::string::npos;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(';', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (!winpath::isAbs(dir)) continue;
    std::string candidate = winpath::join(dir, program);
    if (isFile(candidate)) return candidate;
    if (!hasExt && isFile(candidate + ".exe")) return candidate + ".exe";
  }
  return std::nullopt;
}

std::string exitStatusText(uint32_t code) {
  char buf[32];
  if (code < 65536) {
    std::snprintf(buf, sizeof buf, "exit status %u", static_cast<unsigned>(code));
  } else {
    std::snprintf(buf, sizeof buf, "exit status 0x%x", static_cast<unsigned>(code));
  }
  return buf;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Error runLoggedCode(Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const std::string& workDir, uint32_t& exitCode) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  logf(ctx, "EXEC: %s %s", {program, joined});

  std::string output;
  exitCode = 0;
  Error err = ctx.sys.runProcess(program, args, workDir, output, exitCode);
  if (!output.empty()) logf(ctx, "OUTPUT: %s", {trimSpace(output)});
  if (err) logf(ctx, "ERRO EXEC: %v", {err.message()});
  return err;
}

Error runLogged(Context& ctx, const std::string& program, const std::vector<std::string>& args,
                const std::string& workDir) {
  uint32_t exitCode = 0;
  if (Error err = runLoggedCode(ctx, program, args, workDir, exitCode)) return err;
  if (exitCode != 0) {
    Error err = Error::make(exitStatusText(exitCode));
    logf(ctx, "ERRO EXEC: %v", {err.message()});
    return err;
  }
  return {};
}

std::string powershellPath(Context& ctx) {
  std::string p = winpath::join(ctx.sys.getEnv("SystemRoot"), "System32", "WindowsPowerShell",
                                "v1.0", "powershell.exe");
  if (ctx.sys.exists(p)) return p;
  return "powershell.exe";
}

std::string psQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out.append(s.substr(i, 3));
      out.append(s.substr(i, 3));
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string psEncodedCommand(std::string_view s) {
  // UTF-8 to UTF-16LE; a malformed byte becomes U+FFFD.
  std::string u16;
  auto unit = [&](uint32_t u) {
    u16 += static_cast<char>(u & 0xFF);
    u16 += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 || (c >> 4) == 14 || (c >> 3) == 30) {
      len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      uint32_t v = c & (0x3F >> (len - 1));
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        ok = (d >> 6) == 2;
        v = (v << 6) | (d & 0x3F);
      }
      if (ok) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < u16.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(u16[i]) << 16;
    if (i + 1 < u16.size()) n |= static_cast<unsigned char>(u16[i + 1]) << 8;
    if (i + 2 < u16.size()) n |= static_cast<unsigned char>(u16[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < u16.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < u16.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string psWildcardEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') out += '`';
    out += c;
  }
  return out;
}

}  // namespace corvidel
