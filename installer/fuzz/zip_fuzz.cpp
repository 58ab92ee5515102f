// libFuzzer target: the ZIP reader and the entry-name check over arbitrary bytes. Every entry is
// read to its end, so inflate, the size limits and the CRC-32 check all see hostile input.
#include <cstddef>
#include <cstdint>

#include "payload.h"
#include "winpath.h"
#include "zipreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvidel::ZipArchive zip;
  if (zip.open(data, size)) return 0;
  uint8_t buf[4096];
  for (const corvidel::ZipEntry& entry : zip.entries()) {
    (void)corvidel::unsafeEntryName(winpath::clean(entry.name));
    (void)entry.isDir();
    corvidel::ZipEntryReader reader;
    if (reader.open(zip, entry)) continue;
    for (;;) {
      size_t got = 0;
      if (reader.read(buf, sizeof buf, got) || got == 0) break;
    }
  }
  return 0;
}
