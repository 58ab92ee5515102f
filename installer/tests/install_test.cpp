#include "install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app.h"
#include "install_fixture.h"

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

  const std::string shortcutCmd = "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" +
                                  LNK + "');$s.TargetPath='" + W + "';$s.Arguments='\"" + M +
                                  "\"';$s.WorkingDirectory='" + A +
                                  "';$s.Description='CORVIDEL';$s.Save()";
  const std::string regAdd = "EXEC: " + REG + " add " + UNINSTALL_KEY + " /v ";
  std::vector<std::string> want = {
      "Início da instalação. Diretório: " + D,
      "Runtime Python existente encontrado.",
      "EXEC: " + P + " -m ensurepip --upgrade",
      "EXEC: " + P + " -m pip install --disable-pip-version-check --upgrade pip",
      "EXEC: " + P + " -m pip install --disable-pip-version-check -r " + A + "\\requirements.txt",
      "EXEC: " + PS + " -NoProfile -ExecutionPolicy Bypass -Command " + shortcutCmd,
      "EXEC: " + REG + " add " + RUN_KEY + " /v Corvidel /t REG_SZ /d \"" + W + "\" \"" + M +
          "\" --background /f",
      regAdd + "DisplayName /t REG_SZ /d CORVIDEL /f",
      regAdd + "DisplayVersion /t REG_SZ /d 7.0 /f",
      regAdd + "Publisher /t REG_SZ /d QUELVAR /f",
      regAdd + "InstallLocation /t REG_SZ /d " + D + " /f",
      regAdd + "UninstallString /t REG_SZ /d \"" + C + "\" /uninstall /f",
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
  EXPECT_EQ(start.args, std::vector<std::string>{M});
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
       "criar pasta " + A + ": Acesso negado.", false},
      {"runtime folder",
       [](FakeSystem& s) {
         s.files.erase(P);
         s.files.erase(W);
         s.dirs.erase(R);
         s.failMkdir.insert(R);
       },
       1, "criar pasta " + R + ": Acesso negado.", false},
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
  EXPECT_EQ(lines[3], "EXEC: " + P + " -m ensurepip --upgrade");

  // A second run reuses the runtime and appends to the same log.
  sys.runs.clear();
  {
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {}), 0);
  }
  auto all = sys.logMessages(LOG);
  ASSERT_EQ(all.size(), 2 * lines.size() - 1);  // the runtime installer's EXEC line is gone
  EXPECT_EQ(all[lines.size()], "Início da instalação. Diretório: " + D);
  EXPECT_EQ(all[lines.size() + 1], "Runtime Python existente encontrado.");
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

TEST(Main, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    bool uninstalls;
  } cases[] = {
      {{}, false},
      {{"/uninstall"}, true},
      {{"/UNINSTALL"}, true},
      {{"/Uninstall", "mais", "args"}, true},
      {{"uninstall"}, false},
      {{""}, false},
      {{"/uninstall2"}, false},
      {{"x", "/uninstall"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    FakeSystem sys;
    readyMachine(sys);
    sys.answers = {7};  // No to the uninstall question; OK to the install boxes
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, c.args), 0);
    ASSERT_FALSE(sys.boxes.empty());
    EXPECT_EQ(sys.boxes[0].title, c.uninstalls ? "Desinstalar QUELVAR" : "CORVIDEL");
    EXPECT_EQ(sys.hasFile(M), !c.uninstalls);
  }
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
  // In any letter case; "/uninstall" after it does not uninstall (it must come first).
  for (const auto& args :
       {std::vector<std::string>{"/quiet"}, {"/QUIET"}, {"/Quiet", "/uninstall"}}) {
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
