#include "uninstall.h"

#include <gtest/gtest.h>

#include "app.h"
#include "install_fixture.h"
#include "test_support.h"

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
const std::string kScript = "C:\\Users\\ana\\AppData\\Local\\Temp\\quelvar_cleanup.ps1";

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
    EXPECT_FALSE(sys.hasFile(kScript));
    // The install directory and an empty log exist all the same.
    EXPECT_TRUE(sys.dirs.count(D));
    EXPECT_EQ(sys.files[LOG], "");
  }
}

TEST(Uninstall, YesRemovesEverything) {
  FakeSystem sys;
  addSystemTools(sys);
  sys.putFile(LNK, "lnk");
  sys.putFile("C:\\Users\\ana\\AppData\\Local\\Nimbrela\\config.json", "{}");
  sys.answers = {6};
  Context ctx(sys);
  EXPECT_EQ(runMain(ctx, {"/UNINSTALL", "/x"}), 0);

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
  EXPECT_EQ(sys.runs[3].args, (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                    "Hidden", "-File", kScript}));
  // started outside the install directory, which it is about to remove
  EXPECT_EQ(sys.runs[3].workDir, "C:\\Users\\ana\\AppData\\Local\\Temp");

  EXPECT_FALSE(sys.hasFile(LNK));
  EXPECT_EQ(sys.files[kScript],
            "\xEF\xBB\xBFWait-Process -Id 4242 -Timeout 600 -ErrorAction SilentlyContinue; "
            "Remove-Item -LiteralPath '" + D +
                "' -Recurse -Force -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
                "$MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue");
  EXPECT_TRUE(sys.hasFile("C:\\Users\\ana\\AppData\\Local\\Nimbrela\\config.json"));

  ASSERT_EQ(sys.boxes.size(), 2u);
  EXPECT_EQ(sys.boxes[1].title, "CORVIDEL");
  EXPECT_EQ(sys.boxes[1].text, kFinal);
  EXPECT_EQ(sys.boxes[1].type, 64u);
  EXPECT_EQ(sys.trace.back(), "box CORVIDEL");  // the script is started before the last box

  // Only the three waited-for children leave lines; the sequence writes none of its own.
  auto lines = sys.logMessages(LOG);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "EXEC: " + PS + " -NoProfile -ExecutionPolicy Bypass -Command " + stop);
}

TEST(Uninstall, ScriptWaitsForThisProcess) {
  for (uint32_t pid : {1u, 4242u, 4294967295u}) {
    FakeSystem sys;
    sys.pid = pid;
    sys.answers = {6};
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, {"/uninstall"}), 0);
    const std::string& script = sys.files[kScript];
    const std::string head =
        "\xEF\xBB\xBFWait-Process -Id " + std::to_string(pid) + " -Timeout 600 ";
    EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  }
}

TEST(Uninstall, QuietTakesTheQuestionAsYesAndShowsNothing) {
  for (const Args& args : {Args{"/uninstall", "/quiet"}, Args{"/UNINSTALL", "/Quiet"},
                           Args{"/uninstall", "x", "/QUIET"}}) {
    SCOPED_TRACE(args[1]);
    FakeSystem sys;
    addSystemTools(sys);
    sys.putFile(LNK, "lnk");
    sys.answers = {7};  // a box, were one shown, would say No
    Context ctx(sys);
    EXPECT_EQ(runMain(ctx, args), 0);
    EXPECT_TRUE(sys.boxes.empty());
    ASSERT_EQ(sys.runs.size(), 4u);
    EXPECT_TRUE(sys.runs[3].detached);
    EXPECT_FALSE(sys.hasFile(LNK));
    EXPECT_TRUE(sys.hasFile(kScript));
    auto lines = sys.logMessages(LOG);
    ASSERT_EQ(lines.size(), 4u);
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
  auto lines = sys.logMessages(LOG);
  ASSERT_EQ(lines.size(), 9u);  // EXEC, OUTPUT, ERRO EXEC for each of the three runs
  EXPECT_EQ(lines[8], "ERRO EXEC: exit status 1");
  EXPECT_FALSE(sys.hasFile(kScript));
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

    // The cleanup script removes exactly D.
    const std::string& script = sys.files[kScript];
    size_t pos = script.find("-LiteralPath '") + 14;
    EXPECT_EQ(psSingleQuoted(script, pos), d);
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
