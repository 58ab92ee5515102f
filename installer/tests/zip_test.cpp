#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fake_system.h"
#include "payload.h"
#include "test_support.h"
#include "zipreader.h"

namespace corvidel {
namespace {

using testing::FakeSystem;
using testing::makeZip;
using testing::ZipItem;

const std::string kDest = "C:\\D\\app";

Error extract(FakeSystem& sys, const std::vector<uint8_t>& zip) {
  return extractArchive(sys, zip.data(), zip.size(), kDest);
}

TEST(Extract, WritesEntriesUnderTheDestination) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  FakeSystem sys;
  auto zip = makeZip({
      {"main.py", "print('olá')\n"},
      {"a/../requirements.txt", "requests>=2.31\n"},
      {"/LEIA-ME.txt", "CORVIDEL\n"},
      {"docs/", "", 0, 0040755u << 16},
      {"dos-folder", "", 0, 0x10, 0},
      {"sub\\deep/x.bin", big},
      {"stored.txt", "sem compressão", 0},
      {"empty.txt", ""},
  });
  ASSERT_FALSE(extract(sys, zip));
  EXPECT_EQ(sys.files[kDest + "\\main.py"], "print('olá')\n");
  EXPECT_EQ(sys.files[kDest + "\\requirements.txt"], "requests>=2.31\n");
  EXPECT_EQ(sys.files[kDest + "\\LEIA-ME.txt"], "CORVIDEL\n");
  EXPECT_TRUE(sys.dirs.count(kDest + "\\docs"));
  EXPECT_FALSE(sys.hasFile(kDest + "\\docs"));
  EXPECT_TRUE(sys.dirs.count(kDest + "\\dos-folder"));
  EXPECT_EQ(sys.files[kDest + "\\sub\\deep\\x.bin"], big);
  EXPECT_EQ(sys.files[kDest + "\\stored.txt"], "sem compressão");
  EXPECT_EQ(sys.files[kDest + "\\empty.txt"], "");
}

TEST(Extract, RefusesNamesThatLeaveTheFolder) {
  for (const char* bad : {"../x.txt", "notas..txt", "a/../../x", "C:/x.txt", "c:\\x.txt",
                          "//server/share/x", "\\\\?\\C:\\x", "docs/../../"}) {
    SCOPED_TRACE(bad);
    FakeSystem sys;
    auto zip = makeZip({{"first.txt", "1"}, {bad, "mal"}, {"after.txt", "3"}});
    Error e = extract(sys, zip);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), std::string("caminho inválido no pacote: ") + bad);
    EXPECT_EQ(sys.files[kDest + "\\first.txt"], "1");
    EXPECT_FALSE(sys.hasFile(kDest + "\\after.txt"));
    // Nothing of the refused entry was written anywhere.
    for (const auto& [path, content] : sys.files) EXPECT_NE(content, "mal") << path;
  }
}

TEST(Extract, RefusesNamesWithANul) {
  // Windows would end the name at the NUL and write main.py.
  const std::string bad("main.py\0.txt", 12);
  FakeSystem sys;
  auto zip = makeZip({{"main.py", "certo"}, {bad, "mal"}});
  Error e = extract(sys, zip);
  ASSERT_TRUE(e);
  // Shown with the NUL spelled out, so that the fatal box keeps its text.
  EXPECT_EQ(e.message(), "caminho inválido no pacote: main.py\\0.txt");
  EXPECT_EQ(sys.files[kDest + "\\main.py"], "certo");
  for (const auto& [path, content] : sys.files) EXPECT_NE(content, "mal") << path;
}

TEST(Extract, CrcMismatchIsAnError) {
  for (uint16_t method : {uint16_t{8}, uint16_t{0}}) {
    FakeSystem sys;
    ZipItem bad{"main.py", "conteúdo", method};
    bad.badCrc = true;
    auto zip = makeZip({{"ok.txt", "ok"}, bad, {"later.txt", "x"}});
    Error e = extract(sys, zip);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("CRC-32"), std::string::npos) << e.message();
    EXPECT_EQ(sys.files[kDest + "\\ok.txt"], "ok");
    EXPECT_FALSE(sys.hasFile(kDest + "\\later.txt"));
  }
}

TEST(Extract, OverEarlierExtractionAndReadOnlyFiles) {
  FakeSystem sys;
  sys.putFile(kDest + "\\main.py", "versão antiga, bem mais longa que a nova");
  sys.putFile(kDest + "\\config.local", "do usuário");
  auto zip = makeZip({{"main.py", "nova"}, {"requirements.txt", "r"}});
  ASSERT_FALSE(extract(sys, zip));
  EXPECT_EQ(sys.files[kDest + "\\main.py"], "nova");
  EXPECT_EQ(sys.files[kDest + "\\config.local"], "do usuário");

  sys.readOnly.insert(kDest + "\\requirements.txt");
  sys.files[kDest + "\\main.py"] = "velho";
  Error e = extract(sys, zip);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "criar " + kDest + "\\requirements.txt: Acesso negado.");
  EXPECT_EQ(sys.files[kDest + "\\main.py"], "nova");
}

TEST(Extract, DamagedArchivesFailCleanly) {
  auto good = makeZip({{"main.py", std::string(5000, 'x') + "fim"}, {"b.txt", "b"}});
  std::vector<std::vector<uint8_t>> damaged;
  damaged.push_back({});
  damaged.push_back(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
  damaged.push_back(std::vector<uint8_t>(good.begin() + 10, good.end()));
  auto flipped = good;
  flipped[40] ^= 0xFF;  // inside main.py's compressed data
  damaged.push_back(flipped);
  auto wrongSize = good;  // the central directory's uncompressed size is off by one
  size_t cd = good.size() - 22;
  uint32_t cdOff =
      good[cd + 16] | (good[cd + 17] << 8) | (good[cd + 18] << 16) | (good[cd + 19] << 24);
  wrongSize[cdOff + 24] ^= 0x01;
  damaged.push_back(wrongSize);
  auto badMethod = good;
  badMethod[cdOff + 10] = 12;
  damaged.push_back(badMethod);

  for (size_t i = 0; i < damaged.size(); ++i) {
    FakeSystem sys;
    Error e = extractArchive(sys, damaged[i].data(), damaged[i].size(), kDest);
    EXPECT_TRUE(e) << "case " << i;
  }
}

std::string readHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Payload, IsThePackageFolder) {
  ZipArchive zip;
  ASSERT_FALSE(zip.open(kPayload, kPayloadSize));
  // The door and the two texts first, then the package's modules.
  const char* names[] = {"main.py", "requirements.txt", "LEIA-ME.txt"};
  ASSERT_GT(zip.entries().size(), 3u);
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    const ZipEntry& e = zip.entries()[i];
    if (i < 3) {
      EXPECT_EQ(e.name, names[i]);
    }
    if (i >= 3) {
      EXPECT_EQ(e.name.rfind("corvidel/", 0), 0u) << e.name;
    }
    EXPECT_EQ(e.method, 8);
    EXPECT_FALSE(e.isDir());
    EXPECT_EQ(e.externalAttrs >> 16, 0100644u);
  }
  FakeSystem sys;
  ASSERT_FALSE(extractPayload(sys, kDest));
  for (const char* n : names) {
    std::string host = std::string(CORVIDEL_SOURCE_DIR) + "/package/" + n;
    // main.py is regenerated while others work in the tree; a file newer than the packed
    // archive is packed again by the next build.
    struct stat hostStat {
    }, packedStat{};
    if (stat(host.c_str(), &hostStat) == 0 &&
        stat(CORVIDEL_GENERATED_DIR "/payload_data.cpp", &packedStat) == 0 &&
        hostStat.st_mtime >= packedStat.st_mtime)
      continue;
    EXPECT_TRUE(sys.files[kDest + "\\" + n] == readHostFile(host)) << n << " differs from " << host;
  }
  EXPECT_EQ(sys.files[kDest + "\\requirements.txt"],
            "requests>=2.31\nrequests-pkcs12>=1.24\nlxml>=5.0\npystray>=0.19\nPillow>=10.0\n"
            "keyring>=25.0\nreportlab>=4.0\n\ncryptography>=42.0\npg8000>=1.31\n");
  // The guide for the person at the desk also tells the IT person the exit codes.
  const std::string& guide = sys.files[kDest + "\\LEIA-ME.txt"];
  for (const char* part : {"%LOCALAPPDATA%\\Nimbrela", "COMO DESINSTALAR",
                           "Códigos de saída: 0 concluído, 1 falha na instalação, 2 opção "
                           "desconhecida,\n3 recusado",
                           "CORVIDEL_WHEELS"})
    EXPECT_NE(guide.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace corvidel
