#include "payload.h"

#include <memory>

#include "winpath.h"
#include "zipreader.h"

namespace corvidel {

bool unsafeEntryName(const std::string& cleaned) {
  // Windows ends a name at a NUL: "main.py\0x" would be written as main.py.
  return cleaned.find("..") != std::string::npos || winpath::isAbs(cleaned) ||
         cleaned.find('\0') != std::string::npos;
}

namespace {

// The stored name for a message: a NUL would cut the text short in a message box.
std::string printableName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Error copyEntry(ZipEntryReader& in, WritableFile& out) {
  uint8_t buf[32 * 1024];
  for (;;) {
    size_t got = 0;
    if (Error e = in.read(buf, sizeof buf, got)) return e;
    if (got == 0) return {};
    if (Error e = out.write(buf, got)) return e;
  }
}

}  // namespace

Error extractArchive(System& sys, const uint8_t* data, size_t size, const std::string& dest) {
  ZipArchive zip;
  if (Error e = zip.open(data, size)) return e;

  for (const ZipEntry& entry : zip.entries()) {
    std::string cleaned = winpath::clean(entry.name);
    if (unsafeEntryName(cleaned))
      return errorf("caminho inválido no pacote: %s", {printableName(entry.name)});
    std::string target = winpath::join(dest, cleaned);

    if (entry.isDir()) {
      if (Error e = sys.makeDirs(target)) return e;
      continue;
    }
    size_t sep = target.find_last_of('\\');
    if (sep != std::string::npos) {
      if (Error e = sys.makeDirs(target.substr(0, sep))) return e;
    }

    ZipEntryReader reader;
    if (Error e = reader.open(zip, entry)) return e;
    std::unique_ptr<WritableFile> out;
    if (Error e = sys.createFile(target, 0666, out)) {
      reader.close();
      return e;
    }
    Error copyErr = copyEntry(reader, *out);
    Error closeErr = out->close();
    reader.close();
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;
  }
  return {};
}

Error extractPayload(System& sys, const std::string& dest) {
  return extractArchive(sys, kPayload, kPayloadSize, dest);
}

}  // namespace corvidel
