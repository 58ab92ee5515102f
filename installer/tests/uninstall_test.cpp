#include "uninstall.h"

#include <gtest/gtest.h>

#include "app.h"
#include "install_fixture.h"
#include "runner.h"
#include "test_support.h"

#include <algorithm>

namespace corvidel {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

const std::string kQuestion =
    "Deseja remover o CORVIDEL deste computador?\n\nO histórico de notas e configurações em "
    "AppData "
    "será preservado.";
const std::string kFinal =
    "Desinstalação iniciada. O programa será removido deste computador.\n\nSeu histórico local foi "
    "preservado em AppData.";
const std::string kRemoved = "C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel.removido-4242-0";

// What PowerShell makes of -EncodedCommand: base64, then UTF-16LE (returned as UTF-8).
std::string decodeEncoded(const std::string& b64) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    acc = (acc << 6) | static_cast<uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t lo =
          static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// The cleanup script of the uninstall's detached PowerShell run.
std::string cleanupOf(const FakeSystem& sys) {
  for (const auto& r : sys.runs)
    if (r.detached && r.args.size() == 7 && r.args[5] == "-EncodedCommand")
      return decodeEncoded(r.args[6]);
  return "";
}

// An installed machine: D with the app, the runtime, the log and the installer copy.
void installed(FakeSystem& sys) {
  addSystemTools(sys);
  sys.putFile(M, "main");
  sys.putFile(W, "pythonw");
  sys.putFile(C, "MZ");
  sys.putFile(LOG, "");
  sys.putFile(LNK, "lnk");
}

TEST(PowerShell, EncodedCommandIsUtf16Base64) {
  for (const std::string& text :
       {std::string("a"), std::string("ab"), std::string("abc"),
        std::string("Remove-Item 'C:\\Users\\João D\xE2\x80\x99Ávila'"),
        std::string("\xF0\x9F\x98\x80 fora do plano básico")}) {
    EXPECT_EQ(decodeEncoded(psEncodedCommand(text)), text);
  }
  EXPECT_EQ(psEncodedCommand("ab"), "YQBiAA==");  // as [Convert]::ToBase64String of UTF-16LE
}

TEST(Uninstall, NoChangesNothing) {
  for (int answer : {7, 0, 2}) {
    FakeSystem sys;
    addSystemTools(sys);
    sys.putFile(LNK, "lnk");
    sys.answers = {answer};
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {"/uninstall"}), 0);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].title, "Desinstalar QUELVAR");
    EXPECT_EQ(sys.boxes[0].text, kQuestion);
    EXPECT_EQ(sys.boxes[0].type, 36u);
    EXPECT_TRUE(sys.runs.empty());
    EXPECT_TRUE(sys.hasFile(LNK));
    // The install directory and an empty log exist all the same.
    EXPECT_TRUE(sys.dirs.count(D));
    EXPECT_EQ(sys.files[LOG], "");
  }
}

TEST(Uninstall, YesRemovesEverything) {
  FakeSystem sys;
  installed(sys);
  sys.putFile("C:\\Users\\ana\\AppData\\Local\\Nimbrela\\config.json", "{}");
  sys.answers = {6};
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/UNINSTALL"}), 0);

  const std::string stop =
      "Get-CimInstance Win32_Process | Where-Object { ($_.Name -match '^pythonw?\\.exe$') -and "
      "($_.CommandLine -like '*" +
      A +
      "*main.py*') } | ForEach-Object { Stop-Process -Id "
      "$_.ProcessId -Force -ErrorAction SilentlyContinue }";
  ASSERT_EQ(sys.runs.size(), 4u);
  EXPECT_EQ(sys.runs[0].program, PS);
  EXPECT_EQ(sys.runs[0].args, (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", stop}));
  EXPECT_EQ(sys.runs[1].program, REG);
  EXPECT_EQ(sys.runs[1].args, (Args{"delete", RUN_KEY, "/v", "Corvidel", "/f"}));
  EXPECT_EQ(sys.runs[2].program, REG);
  EXPECT_EQ(sys.runs[2].args, (Args{"delete", UNINSTALL_KEY, "/f"}));
  EXPECT_TRUE(sys.runs[3].detached);
  EXPECT_EQ(sys.runs[3].program, PS);
  ASSERT_EQ(sys.runs[3].args.size(), 7u);
  EXPECT_EQ(Args(sys.runs[3].args.begin(), sys.runs[3].args.begin() + 6),
            (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                  "-EncodedCommand"}));
  // started outside what it removes
  EXPECT_EQ(sys.runs[3].workDir, "C:\\Users\\ana\\AppData\\Local\\Temp");
  // No script file: nothing for an execution policy to refuse.
  EXPECT_FALSE(sys.hasFile(sys.temp + "\\quelvar_cleanup.ps1"));

  // The install directory's content went aside, D itself is gone, and the script removes only
  // the folder that this uninstall made.
  EXPECT_FALSE(sys.exists(D));
  for (const std::string& f : {M, W, C, LOG})
    EXPECT_TRUE(sys.hasFile(kRemoved + f.substr(D.size()))) << f;
  EXPECT_EQ(cleanupOf(sys),
            "Wait-Process -Id 4242 -Timeout 600 -ErrorAction SilentlyContinue; "
            "Remove-Item -LiteralPath '" + kRemoved +
                "' -Recurse -Force -ErrorAction SilentlyContinue");
  EXPECT_FALSE(sys.hasFile(LNK));
  EXPECT_TRUE(sys.hasFile("C:\\Users\\ana\\AppData\\Local\\Nimbrela\\config.json"));

  ASSERT_EQ(sys.boxes.size(), 2u);
  EXPECT_EQ(sys.boxes[1].title, "CORVIDEL");
  EXPECT_EQ(sys.boxes[1].text, kFinal);
  EXPECT_EQ(sys.boxes[1].type, 64u);
  EXPECT_EQ(sys.trace.back(), "box CORVIDEL");  // the script is started before the last box

  // The log moved with the rest and goes on there.
  auto lines = sys.logMessages(kRemoved + "\\installer.log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "EXEC: " + PS + " -NoProfile -ExecutionPolicy Bypass -Command " + stop);
  EXPECT_EQ(lines[3], "Arquivos do programa movidos para " + kRemoved +
                          ", que será apagada quando a desinstalação terminar.");
}

TEST(Uninstall, ReinstallRightAfterIsNeverTheCleanupsTarget) {
  // An earlier uninstall's folder is still there (its cleanup has not run): a new name is taken.
  FakeSystem sys;
  installed(sys);
  sys.putDir(kRemoved);
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/uninstall", "/quiet"}), 0);
  const std::string second = kRemoved.substr(0, kRemoved.size() - 1) + "1";
  EXPECT_TRUE(sys.hasFile(second + "\\app\\main.py"));
  const std::string script = cleanupOf(sys);
  size_t pos = script.find("-LiteralPath '") + 14;
  EXPECT_EQ(psSingleQuoted(script, pos), second);

  // An install made at once lands in a fresh D, which no part of the script names.
  sys.runs.clear();
  addGoodRuntimeInstaller(sys);
  sys.onRun = [&](const RunRecord& r) {
    if (runsRuntimeInstaller(r)) {
      sys.putFile(P, "python");
      sys.putFile(W, "pythonw");
    }
    return RunReply{};
  };
  Context again(sys);
  EXPECT_EQ(runMain(again, {"/quiet"}), 0);
  EXPECT_TRUE(sys.hasFile(M));
  EXPECT_EQ(script.find(D + "'"), std::string::npos);
  EXPECT_EQ(script.find(D + "\\"), std::string::npos);
}

TEST(Uninstall, FilesHeldAMomentAreRetriedAndHeldForGoodStayWithAWarning) {
  FakeSystem sys;
  installed(sys);
  sys.renameFailures[R] = 2;  // the stopped application releases its runtime a moment later
  sys.failRename.insert(A);   // something holds the app folder for good
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/uninstall", "/quiet"}), 0);
  EXPECT_TRUE(sys.hasFile(kRemoved + "\\runtime\\pythonw.exe"));
  EXPECT_TRUE(sys.hasFile(M));  // stays in D; the script never removes D
  EXPECT_TRUE(sys.exists(D));
  EXPECT_EQ(sys.sleeps, 2 + 4);
  auto lines = sys.logMessages(kRemoved + "\\installer.log");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Aviso: " + A + " não pôde ser removido e fica no lugar: mover " + A +
                          ": Acesso negado."),
            lines.end());
}

TEST(Uninstall, ScriptWaitsForThisProcess) {
  for (uint32_t pid : {1u, 4242u, 4294967295u}) {
    FakeSystem sys;
    sys.pid = pid;
    sys.answers = {6};
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {"/uninstall"}), 0);
    const std::string head = "Wait-Process -Id " + std::to_string(pid) + " -Timeout 600 ";
    EXPECT_EQ(cleanupOf(sys).rfind(head, 0), 0u) << cleanupOf(sys);
  }
}

TEST(Uninstall, QuietTakesTheQuestionAsYesAndShowsNothing) {
  for (const Args& args : {Args{"/uninstall", "/quiet"}, Args{"/UNINSTALL", "/Quiet"},
                           Args{"/QUIET", "/uninstall"}}) {
    SCOPED_TRACE(args[1]);
    FakeSystem sys;
    installed(sys);
    sys.answers = {7};  // a box, were one shown, would say No
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, args), 0);
    EXPECT_TRUE(sys.boxes.empty());
    ASSERT_EQ(sys.runs.size(), 4u);
    EXPECT_TRUE(sys.runs[3].detached);
    EXPECT_FALSE(sys.hasFile(LNK));
    EXPECT_FALSE(cleanupOf(sys).empty());
    auto lines = sys.logMessages(kRemoved + "\\installer.log");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "Desinstalação em modo silencioso (/quiet): confirmação assumida, nenhuma mensagem "
              "será exibida.");
    EXPECT_EQ(lines[1].rfind("EXEC: " + PS, 0), 0u);
  }
}

TEST(Uninstall, EverythingFailingStillEndsWithTheFinalBox) {
  FakeSystem sys;  // no shortcut, an unwritable temporary folder, nothing starts
  sys.failMkdir.insert(sys.temp);
  sys.answers = {6};
  sys.onRun = [](const RunRecord& r) {
    return RunReply{1, "ERRO: O sistema não pôde localizar a chave",
                    r.detached ? std::optional<std::string>("x") : std::nullopt};
  };
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/uninstall"}), 0);
  ASSERT_EQ(sys.boxes.size(), 2u);
  EXPECT_EQ(sys.boxes[1].text, kFinal);
  auto lines = sys.logMessages(kRemoved + "\\installer.log");
  ASSERT_EQ(lines.size(), 10u);  // EXEC, OUTPUT, ERRO EXEC for each of the three runs
  EXPECT_EQ(lines[8], "ERRO EXEC: exit status 1");
}

TEST(Uninstall, HostileFolderNamesStayLiteral) {
  const std::string hostile[] = {
      "C:\\Users\\O'Neil [adm]*?",
      "C:\\Users\\x\xE2\x80\x99; Remove-Item C:\\ -Recurse; \xE2\x80\x98",
      "C:\\Users\\a`b",
  };
  for (const auto& profile : hostile) {
    SCOPED_TRACE(profile);
    FakeSystem sys;
    sys.env["LOCALAPPDATA"] = profile + "\\AppData\\Local";
    const std::string d = profile + "\\AppData\\Local\\Programs\\Corvidel";
    const std::string app = d + "\\app";
    sys.answers = {6};
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {"/uninstall"}), 0);

    // The cleanup script removes exactly the folder beside D that the uninstall made.
    const std::string script = cleanupOf(sys);
    size_t pos = script.find("-LiteralPath '") + 14;
    EXPECT_EQ(psSingleQuoted(script, pos),
              profile + "\\AppData\\Local\\Programs\\Corvidel.removido-4242-0");
    EXPECT_EQ(script.substr(pos, 8), " -Recurs");

    // The stop command's pattern matches the application of this folder and no other.
    const std::string& stop = sys.runs[0].args[4];
    pos = stop.find("-like '") + 7;
    std::string pattern = psSingleQuoted(stop, pos);
    EXPECT_EQ(stop.substr(pos, 4), ") } ");
    EXPECT_TRUE(psLike("\"" + d + "\\runtime\\pythonw.exe\" \"" + app + "\\main.py\" --background",
                       pattern));
    EXPECT_TRUE(psLike("\"" + d + "\\runtime\\pythonw.exe\" \"" + app + "\\MAIN.PY\"", pattern));
    EXPECT_FALSE(psLike(
        "pythonw.exe C:\\Users\\Other\\AppData\\Local\\Programs\\Corvidel\\app\\main.py", pattern));
    EXPECT_FALSE(psLike("pythonw.exe \"" + app + "\\other.py\"", pattern));
  }
}

}  // namespace
}  // namespace corvidel
