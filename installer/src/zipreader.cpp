#include "zipreader.h"

#include <zlib.h>

#include <cstring>

namespace corvidel {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr size_t kEndLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Error bad(const char* why) { return Error::make(std::string("pacote ZIP inválido: ") + why); }

}  // namespace

bool ZipEntry::isDir() const {
  if (!name.empty() && name.back() == '/') return true;
  if (creator == 3) return ((externalAttrs >> 16) & 0xF000) == 0x4000;  // Unix mode S_IFDIR
  return (externalAttrs & 0x10) != 0;  // MS-DOS attribute "directory"
}

Error ZipArchive::open(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = size;
  entries_.clear();
  if (data == nullptr || size < kEndLen) return bad("arquivo curto demais");

  // The end record sits in the last 22 + 65535 bytes (its comment is at most 65535 bytes).
  size_t lowest = size > kEndLen + 0xFFFF ? size - kEndLen - 0xFFFF : 0;
  size_t end = SIZE_MAX;
  for (size_t p = size - kEndLen + 1; p-- > lowest;) {
    if (le32(data + p) == kEndSig && p + kEndLen + le16(data + p + 20) <= size) {
      end = p;
      break;
    }
  }
  if (end == SIZE_MAX) return bad("registro final não encontrado");

  const uint8_t* e = data + end;
  uint16_t disk = le16(e + 4), cdDisk = le16(e + 6);
  uint16_t countHere = le16(e + 8), count = le16(e + 10);
  uint32_t cdSize = le32(e + 12), cdOffset = le32(e + 16);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF)
    return bad("formato ZIP64 não suportado");
  if (disk != 0 || cdDisk != 0 || countHere != count) return bad("arquivo de vários volumes");
  if (static_cast<uint64_t>(cdOffset) + cdSize > end)
    return bad("diretório central fora dos limites");

  size_t p = cdOffset;
  size_t cdEnd = static_cast<size_t>(cdOffset) + cdSize;
  entries_.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (p + kCentralLen > cdEnd) return bad("diretório central truncado");
    const uint8_t* c = data + p;
    if (le32(c) != kCentralSig) return bad("assinatura do diretório central");
    size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    if (p + kCentralLen + nameLen + extraLen + commentLen > cdEnd)
      return bad("diretório central truncado");
    ZipEntry z;
    z.creator = static_cast<uint16_t>(le16(c + 4) >> 8);
    z.flags = le16(c + 8);
    z.method = le16(c + 10);
    z.crc32 = le32(c + 16);
    z.compressedSize = le32(c + 20);
    z.uncompressedSize = le32(c + 24);
    z.externalAttrs = le32(c + 38);
    z.localHeaderOffset = le32(c + 42);
    z.name.assign(reinterpret_cast<const char*>(c + kCentralLen), nameLen);
    if (z.compressedSize == 0xFFFFFFFF || z.uncompressedSize == 0xFFFFFFFF ||
        z.localHeaderOffset == 0xFFFFFFFF)
      return bad("formato ZIP64 não suportado");
    entries_.push_back(std::move(z));
    p += kCentralLen + nameLen + extraLen + commentLen;
  }
  return {};
}

ZipEntryReader::~ZipEntryReader() { close(); }

void ZipEntryReader::close() {
  if (z_ != nullptr) {
    inflateEnd(z_);
    delete z_;
    z_ = nullptr;
  }
  entry_ = nullptr;
}

Error ZipEntryReader::open(const ZipArchive& archive, const ZipEntry& entry) {
  close();
  const uint8_t* data = archive.data();
  size_t size = archive.size();
  size_t off = entry.localHeaderOffset;
  if (off + kLocalLen > size || off + kLocalLen < off)
    return bad("cabeçalho local fora dos limites");
  const uint8_t* l = data + off;
  if (le32(l) != kLocalSig) return bad("assinatura do cabeçalho local");
  size_t start = off + kLocalLen + le16(l + 26) + le16(l + 28);
  if (start > size || size - start < entry.compressedSize) return bad("dados fora dos limites");
  if (entry.flags & 0x1) return Error::make("entrada cifrada não suportada: " + entry.name);
  if (entry.method != 0 && entry.method != 8)
    return Error::make("método de compressão não suportado: " + entry.name);
  if (entry.method == 0 && entry.compressedSize != entry.uncompressedSize)
    return bad("tamanhos divergentes");

  entry_ = &entry;
  src_ = data + start;
  srcLen_ = entry.compressedSize;
  srcPos_ = 0;
  produced_ = 0;
  crc_ = crc32(0L, Z_NULL, 0);
  done_ = false;
  if (entry.method == 8) {
    z_ = new z_stream_s();
    if (inflateInit2(z_, -MAX_WBITS) != Z_OK) {
      delete z_;
      z_ = nullptr;
      entry_ = nullptr;
      return Error::make("falha ao iniciar a descompressão");
    }
  }
  return {};
}

Error ZipEntryReader::finish() {
  done_ = true;
  if (produced_ != entry_->uncompressedSize)
    return Error::make("tamanho incorreto ao descompactar " + entry_->name);
  if (crc_ != entry_->crc32) return Error::make("soma CRC-32 não confere em " + entry_->name);
  return {};
}

Error ZipEntryReader::read(uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  if (entry_ == nullptr) return Error::make("entrada não aberta");
  if (done_ || n == 0) return {};
  uint64_t room = entry_->uncompressedSize - produced_;

  if (entry_->method == 0) {
    size_t take = srcLen_ - srcPos_;
    if (take > n) take = n;
    if (take == 0) return finish();
    std::memcpy(buf, src_ + srcPos_, take);
    srcPos_ += take;
    got = take;
  } else {
    // Ask for one byte more than the recorded size allows, so that overlong data is caught
    // without ever producing much more than was promised.
    size_t want = n;
    if (room + 1 < want) want = static_cast<size_t>(room + 1);
    while (got == 0) {
      size_t avail = srcLen_ - srcPos_;
      z_->next_in = const_cast<Bytef*>(src_ + srcPos_);
      z_->avail_in = static_cast<uInt>(avail > 0x40000000 ? 0x40000000 : avail);
      z_->next_out = buf;
      z_->avail_out = static_cast<uInt>(want);
      int rc = inflate(z_, Z_NO_FLUSH);
      size_t used = static_cast<size_t>(z_->next_in - (src_ + srcPos_));
      srcPos_ += used;
      got = want - z_->avail_out;
      if (rc == Z_STREAM_END) {
        if (got == 0) return finish();
        break;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0))
        return Error::make("dados comprimidos corrompidos em " + entry_->name);
      if (got == 0 && used == 0)
        return Error::make("dados comprimidos truncados em " + entry_->name);
    }
    if (got > room) return Error::make("tamanho incorreto ao descompactar " + entry_->name);
  }
  crc_ = crc32(crc_, buf, static_cast<uInt>(got));
  produced_ += got;
  return {};
}

}  // namespace corvidel
