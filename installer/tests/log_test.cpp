#include "log.h"

#include <gtest/gtest.h>

#include "fake_system.h"

namespace corvidel {
namespace {

using testing::FakeSystem;

TEST(Log, StampFormat) {
  EXPECT_EQ(formatStamp({2026, 1, 2, 3, 4, 5}), "2026-01-02 03:04:05");
  EXPECT_EQ(formatStamp({2026, 12, 31, 23, 59, 58}), "2026-12-31 23:59:58");
  EXPECT_EQ(formatStamp({999, 1, 1, 0, 0, 0}).size(), 19u);
}

TEST(Log, LinesAreAppendedAndFlushedOneByOne) {
  FakeSystem sys;
  const std::string path = "C:\\D\\installer.log";
  sys.putFile(path, "2026-12-14 08:00:00 linha antiga\r\n");
  {
    Context ctx(sys);
    logf(ctx, "perdida antes de abrir");
    initLog(ctx, "C:\\D");
    sys.now = {2026, 12, 15, 9, 5, 7};
    logf(ctx, "Início da instalação. Diretório: %s", {"C:\\D"});
    logf(ctx, "OUTPUT: %s", {"a\r\nb"});
    EXPECT_EQ(sys.syncs, 2);
  }
  {
    Context second(sys);  // a second run appends after the first
    initLog(second, "C:\\D");
    logf(second, "100%% %v", {"feito"});
  }
  EXPECT_EQ(sys.files[path],
            "2026-12-14 08:00:00 linha antiga\r\n"
            "2026-12-15 09:05:07 Início da instalação. Diretório: C:\\D\r\n"
            "2026-12-15 09:05:07 OUTPUT: a\r\nb\r\n"
            "2026-12-15 09:05:07 100% feito\r\n");
}

TEST(Log, AbsentLogIsSilent) {
  FakeSystem sys;
  sys.failMkdir.insert("C:\\locked");
  sys.failMkdir.insert(sys.temp);  // the fallback cannot be written either
  Context ctx(sys);
  initLog(ctx, "C:\\locked\\D");
  logf(ctx, "nada");
  EXPECT_EQ(ctx.log, nullptr);
  EXPECT_FALSE(sys.hasFile("C:\\locked\\D\\installer.log"));
  EXPECT_EQ(logPath(ctx), "C:\\locked\\D\\installer.log");
}

TEST(Log, FallsBackToTheTemporaryFolderAndSaysWhy) {
  FakeSystem sys;
  sys.failMkdir.insert("C:\\locked");
  Context ctx(sys);
  initLog(ctx, "C:\\locked\\D");
  logf(ctx, "linha");
  const std::string fallback = sys.temp + "\\Corvidel_Setup.log";
  EXPECT_EQ(logPath(ctx), fallback);
  EXPECT_EQ(sys.logMessages(fallback),
            (std::vector<std::string>{
                "Não foi possível abrir o log C:\\locked\\D\\installer.log (criar pasta "
                "C:\\locked: Acesso negado.); as mensagens vão para este arquivo.",
                "linha"}));
}

TEST(Log, LogPathFollowsTheEnvironment) {
  FakeSystem sys;
  Context ctx(sys);
  EXPECT_EQ(logPath(ctx), "C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel\\installer.log");
  sys.env["LOCALAPPDATA"] = "";
  EXPECT_EQ(logPath(ctx),
            "C:\\Users\\ana\\AppData\\Local\\Temp\\Programs\\Corvidel\\installer.log");
}

}  // namespace
}  // namespace corvidel
