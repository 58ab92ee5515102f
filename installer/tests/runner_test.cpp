#include "runner.h"

#include <gtest/gtest.h>

#include <set>

#include "dialogs.h"
#include "fake_system.h"
#include "log.h"
#include "test_support.h"

namespace corvidel {
namespace {

using testing::FakeSystem;
using testing::RunReply;

TEST(Quoting, Arguments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(TargetDir=C:\Users\Ana Maria\runtime)", R"("TargetDir=C:\Users\Ana Maria\runtime")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.want) << "in: " << c.in;
}

TEST(Quoting, CommandLineRoundTrip) {
  // Whatever the arguments, the C runtime hands the child exactly what was passed.
  std::vector<std::string> args = {
      "",
      " ",
      "a b\tc",
      R"(\)",
      R"(\\)",
      R"(a\)",
      R"(a b\)",
      R"(a b\\)",
      R"(\"quoted\")",
      R"(end with quote")",
      R"(""")",
      R"($s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\Users\O''Neil\Desktop\CORVIDEL.lnk');$s.Arguments='"C:\a b\main.py"')",
      "Get-CimInstance Win32_Process | Where-Object { ($_.Name -match '^pythonw?\\.exe$') }",
      "ação ü ‘x’",
  };
  std::string program = R"(C:\Program Files\Tool\tool.exe)";
  auto parsed = testing::parseCommandLine(buildCommandLine(program, args));
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(parsed[0], program);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << "arg " << i;
  EXPECT_EQ(buildCommandLine("powershell.exe", {"-NoProfile"}), "powershell.exe -NoProfile");
}

TEST(Runner, ExitStatusText) {
  EXPECT_EQ(exitStatusText(1), "exit status 1");
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000135u), "exit status 0xc0000135");
}

TEST(Runner, LogLines) {
  const std::string log = "C:\\logs\\installer.log";
  struct Case {
    const char* name;
    RunReply reply;
    std::vector<std::string> lines;
    const char* error;  // nullptr: success
  } cases[] = {
      {"silent success", {0, "", std::nullopt}, {"EXEC: C:\\t.exe a b c"}, nullptr},
      {"silent failure",
       {1, "", std::nullopt},
       {"EXEC: C:\\t.exe a b c", "ERRO EXEC: exit status 1"},
       "exit status 1"},
      {"only line breaks",
       {0, "\r\n\r\n", std::nullopt},
       {"EXEC: C:\\t.exe a b c", "OUTPUT: "},
       nullptr},
      {"trimmed, inner breaks kept",
       {0, " \r\nout line\r\nerr line\n\t ", std::nullopt},
       {"EXEC: C:\\t.exe a b c", "OUTPUT: out line\r\nerr line"},
       nullptr},
      {"output then failure",
       {2, "falhou\r\n", std::nullopt},
       {"EXEC: C:\\t.exe a b c", "OUTPUT: falhou", "ERRO EXEC: exit status 2"},
       "exit status 2"},
      {"large code",
       {0xC0000005u, "", std::nullopt},
       {"EXEC: C:\\t.exe a b c", "ERRO EXEC: exit status 0xc0000005"},
       "exit status 0xc0000005"},
      {"not started",
       {0, "",
        std::string("iniciar C:\\t.exe: O sistema não pode encontrar o arquivo especificado.")},
       {"EXEC: C:\\t.exe a b c",
        "ERRO EXEC: iniciar C:\\t.exe: O sistema não pode encontrar o arquivo especificado."},
       "iniciar C:\\t.exe: O sistema não pode encontrar o arquivo especificado."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.onRun = [&](const testing::RunRecord&) { return c.reply; };
    Context ctx(sys);
    initLog(ctx, "C:\\logs");
    Error e = runLogged(ctx, "C:\\t.exe", {"a", "b c"});
    EXPECT_EQ(sys.logMessages(log), c.lines);
    if (c.error) {
      EXPECT_TRUE(e);
      EXPECT_EQ(e.message(), c.error);
    } else {
      EXPECT_FALSE(e) << e.message();
    }
    ASSERT_EQ(sys.runs.size(), 1u);
    EXPECT_EQ(sys.runs[0].args, (std::vector<std::string>{"a", "b c"}));
  }
}

TEST(Runner, LookPathNeverSearchesTheCurrentFolder) {
  std::set<std::string> present = {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                   ".\\powershell.exe", "C:\\cwd\\powershell.exe",
                                   "C:\\tools\\reg.exe"};
  auto isFile = [&](const std::string& p) { return present.count(p) != 0; };
  struct Case {
    const char* program;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"powershell.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"powershell.exe", ".;;cwd;\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\\"",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"powershell.exe", ".;C:\\nothing", std::nullopt},
      {"powershell.exe", "", std::nullopt},
      {"reg", "C:\\nothing;C:\\tools", "C:\\tools\\reg.exe"},
      {"C:\\some\\where.exe", "", "C:\\some\\where.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookPath(c.program, c.path, isFile), c.want) << c.program << " in " << c.path;
}

TEST(Runner, PowershellPath) {
  FakeSystem sys;
  Context ctx(sys);
  EXPECT_EQ(powershellPath(ctx), "powershell.exe");
  sys.putFile("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "");
  EXPECT_EQ(powershellPath(ctx), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(PowerShell, SingleQuotedTextStaysLiteral) {
  const std::string hostile[] = {
      "C:\\Users\\O'Neil\\AppData",
      "C:\\Users\\x'; Remove-Item C:\\ -Recurse; '",
      "C:\\Users\\a\xE2\x80\x98"
      "b\xE2\x80\x99"
      "c\xE2\x80\x9A"
      "d\xE2\x80\x9B"
      "e",
      "C:\\Users\\\xE2\x80\x99; calc; \xE2\x80\x98",
      "'''",
      "$(calc) `n \"x\"",
  };
  for (const auto& h : hostile) {
    std::string cmd = "Remove-Item -LiteralPath '" + psQuote(h) + "' -Force";
    size_t pos = cmd.find('\'') + 1;
    EXPECT_EQ(testing::psSingleQuoted(cmd, pos), h);
    EXPECT_EQ(cmd.substr(pos), " -Force") << "the string ended early for " << h;
  }
}

TEST(PowerShell, WildcardEscapeMatchesLiterally) {
  struct Case {
    const char* folder;
    const char* other;  // a different folder that the unescaped pattern would also match
  } cases[] = {
      {"C:\\Users\\[a]\\Programs\\Corvidel\\app", "C:\\Users\\a\\Programs\\Corvidel\\app"},
      {"C:\\Users\\*\\Programs\\Corvidel\\app", "C:\\Users\\bob\\Programs\\Corvidel\\app"},
      {"C:\\Users\\a?b\\Programs\\Corvidel\\app", "C:\\Users\\axb\\Programs\\Corvidel\\app"},
      {"C:\\Users\\a`b[c]\\app", "C:\\Users\\abc\\app"},
  };
  for (const auto& c : cases) {
    std::string pattern = "*" + psWildcardEscape(c.folder) + "*main.py*";
    std::string cmdLine = std::string("\"C:\\rt\\pythonw.exe\" \"") + c.folder + "\\main.py\"";
    std::string otherLine = std::string("\"C:\\rt\\pythonw.exe\" \"") + c.other + "\\main.py\"";
    EXPECT_TRUE(testing::psLike(cmdLine, pattern)) << c.folder;
    EXPECT_FALSE(testing::psLike(otherLine, pattern)) << c.other;
  }
}

TEST(Dialogs, TypesAndAnswers) {
  struct Case {
    int result;
    bool yes;
  } cases[] = {{6, true}, {7, false}, {0, false}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    FakeSystem sys;
    Context ctx(sys);
    sys.answers = {c.result};
    EXPECT_EQ(askYesNo(ctx, "Título", "Pergunta?"), c.yes) << c.result;
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].type, 36u);
  }
  FakeSystem sys;
  Context ctx(sys);
  msgBox(ctx, "CORVIDEL", "linha 1\n\nlinha 3");
  msgBox(ctx, std::string("a\0b", 3), "texto");
  ASSERT_EQ(sys.boxes.size(), 2u);
  EXPECT_EQ(sys.boxes[0].type, 64u);
  EXPECT_EQ(sys.boxes[0].title, "CORVIDEL");
  EXPECT_EQ(sys.boxes[0].text, "linha 1\n\nlinha 3");
  EXPECT_EQ(sys.boxes[1].title, std::nullopt);  // a NUL cannot be passed: null pointer
  EXPECT_EQ(sys.boxes[1].text, "texto");
}

}  // namespace
}  // namespace corvidel
