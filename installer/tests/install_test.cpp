#include "install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app.h"
#include "install_fixture.h"
#include "uninstall.h"

namespace corvidel {
namespace {

using namespace testing;

const std::string kFirstBox =
    "Instalando o CORVIDEL.\n\nO processo é automático e pode levar alguns minutos na primeira "
    "instalação. Não feche o computador durante a instalação.";
const std::string kDoneBox =
    "CORVIDEL foi instalado com sucesso.\n\n• Não é necessário instalar Python manualmente.\n• O "
    "QUELVAR inicia com o Windows e fica em segundo plano.";

// A machine on which the runtime is already complete.
void readyMachine(FakeSystem& sys) {
  addSystemTools(sys);
  sys.putFile(P, "python");
  sys.putFile(W, "pythonw");
}

std::string fatalBox(const std::string& message) {
  return "Não foi possível instalar o CORVIDEL.\n\n" + message + "\n\nVeja o log em:\n" + LOG;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool argsHave(const RunRecord& r, const std::string& a) { return contains(r.args, a); }

TEST(Install, CompleteRunOverAnExistingRuntime) {
  FakeSystem sys;
  readyMachine(sys);
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {}), 0);
  // The size of D in KB (rounded up) when the entry was written: only the log has grown since.
  uint64_t bytes = 0;
  ASSERT_FALSE(sys.diskUsage(D, bytes));
  std::string sizeKb;
  for (const auto& l : sys.logMessages(LOG))
    if (auto at = l.find("/v EstimatedSize /t REG_DWORD /d "); at != std::string::npos)
      sizeKb = l.substr(at + 33, l.size() - at - 33 - 3);
  ASSERT_FALSE(sizeKb.empty());
  EXPECT_LE(std::stoull(sizeKb), (bytes + 1023) / 1024);
  EXPECT_GE(std::stoull(sizeKb), (bytes - sys.files[LOG].size()) / 1024);

  const std::string shortcutCmd = "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" +
                                  LNK + "');$s.TargetPath='" + W + "';$s.Arguments='-E \"" + M +
                                  "\"';$s.WorkingDirectory='" + A +
                                  "';$s.Description='CORVIDEL';$s.Save()";
  const std::string regAdd = "EXEC: " + REG + " add " + UNINSTALL_KEY + " /v ";
  std::vector<std::string> want = {
      "Início da instalação. Diretório: " + D,
      "Runtime Python existente encontrado.",
      "EXEC: " + P + " -I -m ensurepip --upgrade",
      "EXEC: " + P + " -I -m pip install --isolated --disable-pip-version-check --upgrade pip",
      "EXEC: " + P + " -I -m pip install --isolated --disable-pip-version-check -r " + A +
          "\\requirements.txt",
      "EXEC: " + PS + " -NoProfile -ExecutionPolicy Bypass -Command " + shortcutCmd,
      "EXEC: " + REG + " add " + RUN_KEY + " /v Corvidel /t REG_SZ /d \"" + W + "\" -E \"" + M +
          "\" --background /f",
      regAdd + "DisplayName /t REG_SZ /d CORVIDEL /f",
      regAdd + "DisplayVersion /t REG_SZ /d 7.0 /f",
      regAdd + "Publisher /t REG_SZ /d QUELVAR /f",
      regAdd + "InstallLocation /t REG_SZ /d " + D + " /f",
      regAdd + "UninstallString /t REG_SZ /d \"" + C + "\" /uninstall /f",
      regAdd + "QuietUninstallString /t REG_SZ /d \"" + C + "\" /uninstall /quiet /f",
      regAdd + "DisplayIcon /t REG_SZ /d " + C + " /f",
      regAdd + "EstimatedSize /t REG_DWORD /d " + sizeKb + " /f",
      regAdd + "NoModify /t REG_DWORD /d 1 /f",
      regAdd + "NoRepair /t REG_DWORD /d 1 /f",
      "Instalação concluída.",
  };
  EXPECT_EQ(sys.logMessages(LOG), want);

  ASSERT_EQ(sys.boxes.size(), 2u);
  EXPECT_EQ(sys.boxes[0].title, "CORVIDEL");
  EXPECT_EQ(sys.boxes[0].text, kFirstBox);
  EXPECT_EQ(sys.boxes[0].type, 64u);
  EXPECT_EQ(sys.boxes[1].title, "Instalação concluída");
  EXPECT_EQ(sys.boxes[1].text, kDoneBox);
  EXPECT_EQ(sys.trace.front(), "box CORVIDEL");  // nothing runs before the first box is closed

  EXPECT_EQ(sys.files[C], sys.files[*sys.exe]);
  EXPECT_TRUE(sys.hasFile(M));
  EXPECT_TRUE(sys.hasFile(A + "\\requirements.txt"));
  EXPECT_TRUE(sys.hasFile(A + "\\LEIA-ME.txt"));

  const RunRecord& start = sys.runs.back();
  EXPECT_TRUE(start.detached);
  EXPECT_EQ(start.program, W);
  EXPECT_EQ(start.args, (std::vector<std::string>{"-E", M}));
  // Every interpreter run works in the runtime folder, never where the setup was started.
  for (const RunRecord& r : sys.runs)
    if (r.program == P) {
      EXPECT_EQ(r.workDir, R);
    }
  // The interactive install shows its steps and closes the window before the last box.
  EXPECT_EQ(sys.progress, (std::vector<std::string>{"Copiando os arquivos do CORVIDEL…",
                                                    "Instalando componentes…",
                                                    "Registrando o CORVIDEL…", ""}));
  EXPECT_EQ(start.workDir, A);
  EXPECT_EQ(sys.trace[sys.trace.size() - 2], "spawn " + W);
}

struct FailureRow {
  const char* name;
  std::function<void(FakeSystem&)> setup;
  int exitCode;
  std::string line;  // a warning line, or the fatal error's message
  bool logExists = true;
};

TEST(Install, FailureTable) {
  auto failWhen = [](std::function<bool(const RunRecord&)> match, RunReply reply = {1, "", {}}) {
    return [=](FakeSystem& sys) {
      sys.onRun = [=](const RunRecord& r) { return match(r) ? reply : RunReply{}; };
    };
  };
  auto pipArg = [](const char* a) {
    return [=](const RunRecord& r) { return r.program == P && argsHave(r, a); };
  };
  const std::string hint =
      "falha ao instalar componentes do QUELVAR. Verifique a conexão com a internet e tente "
      "novamente: exit status 1";
  std::vector<FailureRow> rows = {
      {"app folder", [](FakeSystem& s) { s.failMkdir.insert(A); }, 1,
       "criar pasta " + A + ": Acesso negado."},
      {"runtime folder",
       [](FakeSystem& s) {
         s.files.erase(P);
         s.files.erase(W);
         s.dirs.erase(R);
         s.failMkdir.insert(R);
       },
       1, "criar pasta " + R + ": Acesso negado.", },
      {"extraction",
       [](FakeSystem& s) {
         s.putFile(M, "old");
         s.readOnly.insert(M);
       },
       1, "falha ao extrair arquivos do QUELVAR: criar " + M + ": Acesso negado."},
      {"runtime provisioning",
       [](FakeSystem& s) {
         s.files.erase(W);
         s.onRun = [](const RunRecord& r) {
           return argsHave(r, "-Command") ? RunReply{1, "sem rede", {}} : RunReply{};
         };
       },
       1, "não foi possível baixar o runtime do Python: exit status 1"},
      {"python.exe gone after the runtime step",
       [](FakeSystem& s) {
         auto calls = std::make_shared<int>(0);
         s.existsHook = [calls](const std::string& p) -> std::optional<bool> {
           if (p == P && ++*calls > 1) return false;
           return std::nullopt;
         };
       },
       1, "python.exe não foi encontrado após a instalação do runtime"},
      {"ensurepip", failWhen(pipArg("ensurepip")), 0,
       "ensurepip retornou erro; tentando continuar: exit status 1"},
      {"pip upgrade", failWhen(pipArg("--upgrade")), 0,
       "Atualização do pip falhou; tentando requirements com o pip disponível: exit status 1"},
      {"requirements", failWhen(pipArg("-r")), 1, hint},
      {"self-copy",
       [](FakeSystem& s) {
         s.putFile(C, "old");
         s.readOnly.insert(C);
       },
       0, "Aviso: não foi possível copiar instalador: criar " + C + ": Acesso negado."},
      {"shortcut", failWhen([](const RunRecord& r) { return argsHave(r, "-Command"); }), 0,
       "Aviso: atalho de desktop não criado: exit status 1"},
      {"startup entry", failWhen([](const RunRecord& r) { return argsHave(r, RUN_KEY); }), 0,
       "Aviso: inicialização automática não registrada: exit status 1"},
      {"uninstall entry",
       failWhen([](const RunRecord& r) { return argsHave(r, UNINSTALL_KEY); }, {5, "", {}}), 0,
       "Aviso: entrada de desinstalação não registrada: exit status 5"},
      {"application start",
       failWhen([](const RunRecord& r) { return r.detached; },
                {0, "", std::string("iniciar " + W + ": Acesso negado.")}),
       0, "Aviso: não foi possível iniciar automaticamente: iniciar " + W + ": Acesso negado."},
  };

  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem sys;
    readyMachine(sys);
    row.setup(sys);
    Context ctx(sys);
    int code = runMain(ctx, {});
    EXPECT_EQ(code, row.exitCode);
    auto lines = sys.logMessages(LOG);
    EXPECT_EQ(sys.hasFile(LOG), row.logExists);
    ASSERT_FALSE(sys.boxes.empty());
    const BoxRecord& last = sys.boxes.back();
    EXPECT_EQ(sys.trace.back(), "box " + last.title.value_or(""));  // the box is the last act
    if (row.exitCode == 1) {
      EXPECT_EQ(last.title, "Falha na instalação");
      EXPECT_EQ(last.type, 64u);
      EXPECT_EQ(last.text, fatalBox(row.line));
      if (row.logExists) {
        EXPECT_EQ(lines.back(), "ERRO FATAL: " + row.line);
      } else {
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(sys.boxes.size(), 1u);
      }
      EXPECT_FALSE(contains(lines, "Instalação concluída."));
    } else {
      EXPECT_TRUE(contains(lines, row.line));
      EXPECT_EQ(lines.back(), "Instalação concluída.");
      EXPECT_EQ(last.title, "Instalação concluída");
      EXPECT_EQ(last.text, kDoneBox);
    }
  }
}

TEST(Install, SelfCopyIsSkippedSilently) {
  struct Case {
    const char* name;
    std::optional<std::string> exe;
  } cases[] = {
      {"path unknown", std::nullopt},
      {"running from the copy",
       "c:\\users\\ANA\\appdata\\local\\programs\\corvidel\\.\\CORVIDEL_installer.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    readyMachine(sys);
    sys.exe = c.exe;
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {}), 0);
    EXPECT_FALSE(sys.hasFile(C));
    for (const auto& l : sys.logMessages(LOG)) EXPECT_EQ(l.find("copiar"), std::string::npos) << l;
    // The uninstall entry names the copy all the same.
    bool named = false;
    for (const auto& r : sys.runs) named |= argsHave(r, "\"" + C + "\" /uninstall");
    EXPECT_TRUE(named);
  }
}

TEST(Install, ProvisionsAnIncompleteRuntimeAndRepairsLater) {
  FakeSystem sys;
  addSystemTools(sys);
  addGoodRuntimeInstaller(sys);
  sys.putFile(P, "python");  // pythonw.exe missing
  sys.onRun = [&](const RunRecord& r) {
    if (runsRuntimeInstaller(r)) sys.putFile(W, "pythonw");
    return RunReply{};
  };
  {
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {}), 0);
  }
  auto lines = sys.logMessages(LOG);
  EXPECT_EQ(lines[1], "Runtime Python não encontrado; instalando runtime privado.");
  EXPECT_EQ(lines[2].rfind("EXEC: " + CACHE + " /quiet ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "EXEC: " + P + " -I -m ensurepip --upgrade");

  // A second run reuses the runtime and appends to the same log.
  sys.runs.clear();
  {
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {}), 0);
  }
  auto all = sys.logMessages(LOG);
  // The runtime installer's EXEC line is gone; the running copies are stopped first.
  ASSERT_EQ(all.size(), 2 * lines.size() - 1 + 2);
  EXPECT_EQ(all[lines.size()], "Início da instalação. Diretório: " + D);
  EXPECT_EQ(all[lines.size() + 1],
            "Instalação existente encontrada; encerrando as cópias do CORVIDEL em execução.");
  EXPECT_EQ(all[lines.size() + 2], "EXEC: " + PS + " -NoProfile -ExecutionPolicy Bypass -Command " +
                                       stopCommand(A));
  EXPECT_EQ(all[lines.size() + 3], "Runtime Python existente encontrado.");
  for (const auto& r : sys.runs) EXPECT_FALSE(runsRuntimeInstaller(r));
}

TEST(Install, WithoutLocalAppDataUsesTheTemporaryFolder) {
  FakeSystem sys;
  readyMachine(sys);
  sys.env["LOCALAPPDATA"] = "";
  const std::string d = "C:\\Users\\ana\\AppData\\Local\\Temp\\Programs\\Corvidel";
  EXPECT_EQ(getInstallDir(sys), d);
  sys.putFile(d + "\\runtime\\python.exe", "");
  sys.putFile(d + "\\runtime\\pythonw.exe", "");
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {}), 0);
  EXPECT_TRUE(sys.hasFile(d + "\\app\\main.py"));
  EXPECT_TRUE(sys.hasFile(d + "\\installer.log"));
  EXPECT_TRUE(sys.hasFile(d + "\\Corvidel_Installer.exe"));
}

TEST(Main, Switches) {
  enum Does { Installs, Uninstalls, Help, Refuses };
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    Does does;
    bool quiet = false;
  } cases[] = {
      {{}, 0, Installs},
      {{"/uninstall"}, 0, Uninstalls},
      {{"/UNINSTALL"}, 0, Uninstalls},
      {{"/quiet", "/uninstall"}, 0, Uninstalls, true},
      {{"/Uninstall", "/QUIET"}, 0, Uninstalls, true},
      {{"", "/quiet"}, 0, Installs, true},
      {{"/?"}, 0, Help},
      {{"/quiet", "/?"}, 0, Help, true},
      {{"/uninstall", "mais"}, 2, Refuses},
      {{"uninstall"}, 2, Refuses},
      {{"/uninstall2"}, 2, Refuses},
      {{"/silent", "/quiet"}, 2, Refuses, true},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    FakeSystem sys;
    readyMachine(sys);
    sys.answers = {7};  // No to the uninstall question; OK to the other boxes
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, c.args), c.exitCode);
    EXPECT_EQ(ctx.quiet, c.quiet);
    EXPECT_EQ(sys.hasFile(M), c.does == Installs);
    if (c.quiet) {
      EXPECT_TRUE(sys.boxes.empty());
    } else {
      ASSERT_FALSE(sys.boxes.empty());
      const char* first[] = {"CORVIDEL", "Desinstalar QUELVAR", "CORVIDEL", "CORVIDEL"};
      EXPECT_EQ(sys.boxes[0].title, first[c.does]);
    }
    if (c.does == Help && !c.quiet) {
      EXPECT_EQ(sys.boxes[0].text, usageText());
    }
    if (c.does == Refuses) {
      // Named in the log; the box lists the switches.
      auto lines = sys.logMessages(LOG);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("ERRO: opção desconhecida: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.args[0] == "/uninstall" ? "mais" : c.args[0]), std::string::npos);
      if (!c.quiet) {
        EXPECT_NE(sys.boxes[0].text->find(usageText()), std::string::npos);
      }
    }
  }
}

TEST(Main, UnknownSwitchWithoutAnInstallGoesToTheTemporaryLog) {
  FakeSystem sys;
  addSystemTools(sys);
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/quiet", "/desinstalar"}), 2);
  EXPECT_FALSE(sys.exists(D));  // the install folder is not created for a bad command line
  EXPECT_EQ(sys.logMessages(sys.temp + "\\Corvidel_Setup.log"),
            std::vector<std::string>{
                "ERRO: opção desconhecida: /desinstalar. Opções aceitas: /uninstall, /quiet, /?"});
}

TEST(Main, SystemAccountOrServiceIsRefusedWithExitCodeThree) {
  for (bool quiet : {false, true}) {
    for (const char* account : {"SYSTEM", "serviço"}) {
      SCOPED_TRACE(account);
      FakeSystem sys;
      readyMachine(sys);
      sys.serviceAccount = account;
      Context ctx(sys);
      std::vector<std::string> args = {"/uninstall"};
      if (quiet) args.push_back("/quiet");
      EXPECT_EQ(runMain(ctx, args), 3);
      EXPECT_TRUE(sys.runs.empty());
      EXPECT_FALSE(sys.hasFile(LOG));  // nothing lands in the (system) profile
      auto lines = sys.logMessages(sys.temp + "\\Corvidel_Setup.log");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("iniciado como ") + account), std::string::npos);
      EXPECT_NE(lines[0].find("sessão do próprio usuário"), std::string::npos);
      EXPECT_EQ(sys.boxes.size(), quiet ? 0u : 1u);
    }
  }
}

TEST(Install, AFileWhereTheInstallFolderGoesIsReportedInTheTemporaryLog) {
  for (bool quiet : {false, true}) {
    FakeSystem sys;
    readyMachine(sys);
    sys.files.erase(P);
    sys.files.erase(W);
    sys.dirs.erase(R);
    sys.dirs.erase(D);
    sys.putFile(D, "não é uma pasta");
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, quiet ? std::vector<std::string>{"/quiet"} : std::vector<std::string>{}), 1);
    const std::string fallback = sys.temp + "\\Corvidel_Setup.log";
    auto lines = sys.logMessages(fallback);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Não foi possível abrir o log " + LOG, 0), 0u) << lines[0];
    EXPECT_EQ(lines.back(), "ERRO FATAL: criar pasta " + D + ": o arquivo já existe.");
    if (!quiet) {
      ASSERT_EQ(sys.boxes.size(), 1u);
      EXPECT_EQ(sys.boxes[0].text, "Não foi possível instalar o CORVIDEL.\n\ncriar pasta " + D +
                                       ": o arquivo já existe.\n\nVeja o log em:\n" + fallback);
    }
  }
}

TEST(Install, PythonAndPipVariablesNeverReachTheChildren) {
  FakeSystem sys;
  readyMachine(sys);
  sys.env["PYTHONHOME"] = "C:\\OutroProduto\\Python";
  sys.env["PythonPath"] = "C:\\OutroProduto\\lib";
  sys.env["PIP_REQUIRE_VIRTUALENV"] = "true";
  sys.env["PIPX_HOME"] = "C:\\pipx";  // not pip's
  std::map<std::string, std::string> seen;
  sys.onRun = [&](const RunRecord& r) {
    if (r.program == P)
      for (const char* v : {"PYTHONHOME", "PythonPath", "PIP_REQUIRE_VIRTUALENV"})
        if (!sys.getEnv(v).empty()) seen[v] = sys.getEnv(v);
    return RunReply{};
  };
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {}), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sys.getEnv("PIPX_HOME"), "C:\\pipx");
  auto lines = sys.logMessages(LOG);
  for (const char* v : {"PIP_REQUIRE_VIRTUALENV", "PYTHONHOME", "PythonPath"})
    EXPECT_TRUE(contains(lines, std::string("Variável de ambiente ") + v +
                                    " ignorada: não passa ao Python privado."))
        << v;
  for (const auto& l : lines) EXPECT_EQ(l.find("OutroProduto"), std::string::npos) << l;
}

TEST(Install, UpgradeStopsTheRunningCopiesBeforeReplacingFiles) {
  FakeSystem sys;
  readyMachine(sys);
  sys.putFile(M, "old main.py");
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {}), 0);
  auto stop = std::find_if(sys.runs.begin(), sys.runs.end(), [](const RunRecord& r) {
    return r.program == PS && contains(r.args, stopCommand(A));
  });
  ASSERT_NE(stop, sys.runs.end());
  EXPECT_EQ(stop, sys.runs.begin());  // before anything else runs or is written
  EXPECT_NE(sys.files[M], "old main.py");
  EXPECT_EQ(sys.runs.back().program, W);  // the new copy starts at the end
  EXPECT_TRUE(sys.runs.back().detached);
}

TEST(Install, WheelFolderMakesPipWorkOffline) {
  FakeSystem sys;
  readyMachine(sys);
  const std::string wheels = "\\\\servidor\\corvidel\\wheels";
  sys.env["CORVIDEL_WHEELS"] = wheels;
  sys.putDir(wheels);
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {}), 0);
  std::vector<std::vector<std::string>> pip;
  for (const auto& r : sys.runs)
    if (r.program == P && argsHave(r, "pip")) pip.push_back(r.args);
  const std::vector<std::string> head = {"-I", "-m", "pip", "install", "--isolated",
                                         "--disable-pip-version-check", "--no-index",
                                         "--find-links", wheels};
  ASSERT_EQ(pip.size(), 2u);
  for (auto& a : pip) EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin())) << a[6];
  EXPECT_EQ(pip[1].back(), A + "\\requirements.txt");

  // A folder that is not there ends the install before anything is installed.
  FakeSystem missing;
  readyMachine(missing);
  missing.env["CORVIDEL_WHEELS"] = "D:\\nada";
  Context ctx2(missing);
  EXPECT_EQ(runMain(ctx2, {"/quiet"}), 1);
  EXPECT_EQ(missing.logMessages(LOG).back(),
            "ERRO FATAL: a pasta de componentes CORVIDEL_WHEELS=D:\\nada não existe ou não está "
            "acessível");
  EXPECT_TRUE(missing.runs.empty());
}

// The switches are compared by the system's rules: an argument that Windows takes for
// "/uninstall" counts (here a system on which "ı", the dotless i, upper-cases to I).
TEST(Main, SwitchesFoldCaseWithTheSystemsRules) {
  FakeSystem sys;
  readyMachine(sys);
  auto upper = [](std::string s) {
    for (size_t i; (i = s.find("ı")) != std::string::npos;) s.replace(i, 2, "I");
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  sys.foldEqualHook = [&](const std::string& a, const std::string& b) {
    return upper(a) == upper(b);
  };
  sys.answers = {7};
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/unınstall"}), 0);
  ASSERT_EQ(sys.boxes.size(), 1u);
  EXPECT_EQ(sys.boxes[0].title, "Desinstalar QUELVAR");
}

TEST(Install, QuietShowsNoBoxAndLogsTheMode) {
  for (const auto& args : {std::vector<std::string>{"/quiet"}, {"/QUIET"}}) {
    SCOPED_TRACE(args[0]);
    FakeSystem sys;
    readyMachine(sys);
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, args), 0);
    EXPECT_TRUE(sys.boxes.empty());
    auto lines = sys.logMessages(LOG);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Início da instalação. Diretório: " + D);
    EXPECT_EQ(lines[1], "Instalação em modo silencioso (/quiet): nenhuma mensagem será exibida.");
    EXPECT_EQ(lines.back(), "Instalação concluída.");
    EXPECT_TRUE(sys.hasFile(M));
    EXPECT_TRUE(sys.hasFile(C));
    EXPECT_TRUE(sys.progress.empty());
  }
}

TEST(Install, QuietFailureIsExitCodeOneAndALogLine) {
  FakeSystem sys;
  readyMachine(sys);
  sys.onRun = [](const RunRecord& r) {
    return RunReply{argsHave(r, "-r") ? 2u : 0u, "", std::nullopt};
  };
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/quiet"}), 1);
  EXPECT_TRUE(sys.boxes.empty());
  auto lines = sys.logMessages(LOG);
  EXPECT_EQ(lines.back(),
            "ERRO FATAL: falha ao instalar componentes do QUELVAR. Verifique a conexão com a "
            "internet e tente novamente: exit status 2");
}

}  // namespace
}  // namespace corvidel
