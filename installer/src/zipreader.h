// A small bounds-checked reader of ZIP archives held in memory. Entries are read through zlib's
// inflate (or stored as is) and checked against their CRC-32 and size at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

struct z_stream_s;

namespace corvidel {

struct ZipEntry {
  std::string name;      // as stored
  uint16_t creator = 0;  // high byte of "version made by"
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint32_t externalAttrs = 0;
  uint32_t localHeaderOffset = 0;

  // Named with a trailing slash, or recorded as a folder in its attributes.
  bool isDir() const;
};

class ZipArchive {
 public:
  // Reads the central directory. The bytes must outlive the archive.
  Error open(const uint8_t* data, size_t size);
  const std::vector<ZipEntry>& entries() const { return entries_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

// Streams one entry's uncompressed bytes.
class ZipEntryReader {
 public:
  ZipEntryReader() = default;
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  Error open(const ZipArchive& archive, const ZipEntry& entry);
  // Reads up to n bytes; got == 0 at the end, which is only reported once the CRC-32 and the
  // size have been checked.
  Error read(uint8_t* buf, size_t n, size_t& got);
  void close();

 private:
  Error finish();

  const ZipEntry* entry_ = nullptr;
  const uint8_t* src_ = nullptr;
  size_t srcLen_ = 0;
  size_t srcPos_ = 0;
  uint64_t produced_ = 0;
  unsigned long crc_ = 0;
  z_stream_s* z_ = nullptr;
  bool done_ = false;
};

}  // namespace corvidel
