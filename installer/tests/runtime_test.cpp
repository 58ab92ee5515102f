#include "runtime.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "log.h"

namespace corvidel {
namespace {

using namespace testing;

const std::vector<std::string> kOptions = {
    "/quiet",         "InstallAllUsers=0", "Include_launcher=0", "Include_doc=0",
    "Include_test=0", "Include_pip=1",     "Include_tcltk=1",    "PrependPath=0",
    "Shortcuts=0",    "AssociateFiles=0",  "CompileAll=0",       "TargetDir=" + R};

struct Machine {
  FakeSystem sys;
  Context ctx{sys};
  bool interpretersAppear = true;
  RunReply downloadReply;
  RunReply installerReply;
  std::string downloaded = "python installer bytes";

  Machine() {
    addSystemTools(sys);
    sys.digests["python installer bytes"] = defaultRuntimeSource().sha256;
    sys.putDir(R);
    initLog(ctx, D);
    sys.onRun = [this](const RunRecord& r) {
      if (r.program == PS) {
        if (downloadReply.exitCode == 0 && !downloadReply.startError)
          sys.putFile(CACHE, downloaded);
        return downloadReply;
      }
      if (runsRuntimeInstaller(r) && interpretersAppear && installerReply.exitCode == 0) {
        sys.putFile(P, "");
        sys.putFile(W, "");
      }
      return installerReply;
    };
  }
  std::vector<std::string> execLines() {
    std::vector<std::string> out;
    for (const auto& l : sys.logMessages(LOG))
      if (l.rfind("EXEC: ", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST(Runtime, CachedValidInstallerRunsWithoutDownload) {
  Machine m;
  addGoodRuntimeInstaller(m.sys);
  ASSERT_FALSE(installPrivatePython(m.ctx, R));
  ASSERT_EQ(m.sys.runs.size(), 1u);
  EXPECT_EQ(m.sys.runs[0].program, CACHE);
  EXPECT_EQ(m.sys.runs[0].args, kOptions);
  EXPECT_EQ(m.execLines().size(), 1u);
  EXPECT_EQ(m.sys.sleeps, 0);         // the interpreters were there at the first check
  EXPECT_TRUE(m.sys.hasFile(CACHE));  // kept for later installs
}

TEST(Runtime, DownloadsWhenMissingWithQuotesDoubled) {
  Machine m;
  m.sys.temp = "C:\\Users\\O'Neil\xE2\x80\x99s\\AppData\\Local\\Temp";
  m.sys.putDir(m.sys.temp);
  const std::string cache = m.sys.temp + "\\quelvar-python-3.13.7-amd64.exe";
  m.sys.onRun = [&](const RunRecord& r) {
    if (r.program == PS) m.sys.putFile(cache, "python installer bytes");
    if (r.program == cache) {
      m.sys.putFile(P, "");
      m.sys.putFile(W, "");
    }
    return RunReply{};
  };
  RuntimeSource src{"https://downloads.example/ftp/python/3.13.7/python-3.13.7-amd64.exe",
                    defaultRuntimeSource().sha256};
  ASSERT_FALSE(installPrivatePython(m.ctx, R, src));
  ASSERT_EQ(m.sys.runs.size(), 2u);
  EXPECT_EQ(m.sys.runs[0].program, PS);
  EXPECT_EQ(
      m.sys.runs[0].args,
      (std::vector<std::string>{
          "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
          "[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
          "$u='https://downloads.example/ftp/python/3.13.7/python-3.13.7-amd64.exe'; "
          "$c=New-Object Net.WebClient; $c.Proxy=[Net.WebRequest]::GetSystemWebProxy(); "
          "$c.Proxy.Credentials=[Net.CredentialCache]::DefaultNetworkCredentials; "
          "$p=$c.Proxy.GetProxy($u); if ($p.AbsoluteUri -ne ([Uri]$u).AbsoluteUri) "
          "{ 'Proxy em uso: ' + $p.AbsoluteUri }; $c.DownloadFile($u, "
          "'C:\\Users\\O''Neil\xE2\x80\x99\xE2\x80\x99s\\AppData\\Local\\Temp\\quelvar-python-"
          "3.13.7-amd64.exe')"}));
  // Interactive: the window says what is going on.
  EXPECT_EQ(m.sys.progress,
            (std::vector<std::string>{"Baixando o Python (≈ 25 MB)…", "Instalando o Python…"}));
  EXPECT_EQ(m.sys.runs[1].program, cache);
}

TEST(Runtime, BadInstallerIsDeletedBeforeItRuns) {
  struct Case {
    const char* name;
    bool cached;
    bool unreadable;
  } cases[] = {{"truncated cache", true, false},
               {"truncated download", false, false},
               {"unreadable cache", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.downloaded = "python inst";  // cut short
    if (c.cached) m.sys.putFile(CACHE, "python inst");
    if (c.unreadable) m.sys.failRead.insert(CACHE);
    Error e = installPrivatePython(m.ctx, R);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("não foi possível baixar o runtime do Python: ", 0), 0u)
        << e.message();
    EXPECT_FALSE(m.sys.hasFile(CACHE));
    for (const auto& r : m.sys.runs) EXPECT_FALSE(runsRuntimeInstaller(r));
    EXPECT_EQ(m.sys.runs.size(), c.cached ? 0u : 1u);
  }
}

TEST(Runtime, RestartRequestedIsSuccessWithALogLine) {
  Machine m;
  addGoodRuntimeInstaller(m.sys);
  m.sys.onRun = [&](const RunRecord& r) {
    m.sys.putFile(P, "");
    m.sys.putFile(W, "");
    return runsRuntimeInstaller(r) ? RunReply{3010, "", {}} : RunReply{};
  };
  ASSERT_FALSE(installPrivatePython(m.ctx, R));
  auto lines = m.sys.logMessages(LOG);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "O instalador do Python terminou pedindo reinício do Windows (código 3010): a "
            "instalação continua; o reinício pode ficar para depois.");
}

TEST(Runtime, FailuresAndGivingUp) {
  struct Case {
    const char* name;
    bool cached;
    RunReply download, installer;
    bool appear;
    std::string error;
    int sleeps;
  } cases[] = {
      {"no network",
       false,
       {1, "Invoke-WebRequest: falha", {}},
       {},
       true,
       "não foi possível baixar o runtime do Python: exit status 1",
       0},
      {"no powershell",
       false,
       {0, "", std::string("programa não encontrado no PATH: powershell.exe")},
       {},
       true,
       "não foi possível baixar o runtime do Python: programa não encontrado no PATH: "
       "powershell.exe",
       0},
      {"installer fails",
       true,
       {},
       {1602, "", {}},
       true,
       "falha ao instalar o runtime privado do Python: exit status 1602",
       0},
      {"interpreters never appear",
       true,
       {},
       {},
       false,
       "runtime instalado, mas python.exe/pythonw.exe não apareceu em " + R,
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.cached) addGoodRuntimeInstaller(m.sys);
    m.downloadReply = c.download;
    m.installerReply = c.installer;
    m.interpretersAppear = c.appear;
    Error e = installPrivatePython(m.ctx, R);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(m.sys.sleeps, c.sleeps);
    if (c.installer.exitCode != 0) {
      EXPECT_EQ(m.sys.logMessages(LOG).back(), "ERRO EXEC: exit status 1602");
    }
  }
}

TEST(Runtime, WaitsForTheInterpreters) {
  Machine m;
  addGoodRuntimeInstaller(m.sys);
  m.interpretersAppear = false;
  int checks = 0;
  m.sys.existsHook = [&](const std::string& p) -> std::optional<bool> {
    if (p != W) return std::nullopt;
    return ++checks >= 5 && m.sys.hasFile(P);
  };
  m.sys.putFile(P, "");
  ASSERT_FALSE(installPrivatePython(m.ctx, R));
  EXPECT_EQ(m.sys.sleeps, 4);
}

}  // namespace
}  // namespace corvidel
