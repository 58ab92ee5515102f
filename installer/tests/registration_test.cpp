#include "registration.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "log.h"
#include "test_support.h"

namespace corvidel {
namespace {

using namespace testing;

using Args = std::vector<std::string>;

TEST(Registration, ShortcutQuotesEveryValueForPowerShell) {
  FakeSystem sys;
  addSystemTools(sys);
  const std::string profile =
      "C:\\Users\\Ana O'Neil \xE2\x80\x98"
      "x\xE2\x80\x99";
  sys.env["USERPROFILE"] = profile;
  const std::string d = profile + "\\AppData\\Local\\Programs\\Corvidel";
  const std::string w = d + "\\runtime\\pythonw.exe", m = d + "\\app\\main.py", a = d + "\\app";
  Context ctx(sys);
  ASSERT_FALSE(createDesktopShortcut(ctx, w, m, a));
  ASSERT_EQ(sys.runs.size(), 1u);
  EXPECT_EQ(sys.runs[0].program, PS);
  ASSERT_EQ(sys.runs[0].args.size(), 5u);
  EXPECT_EQ(Args(sys.runs[0].args.begin(), sys.runs[0].args.begin() + 4),
            (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));

  // Read the four single-quoted strings back the way PowerShell does.
  const std::string& cmd = sys.runs[0].args[4];
  std::vector<std::string> literals;
  for (size_t pos = 0; (pos = cmd.find_first_of('\'', pos)) != std::string::npos;)
    literals.push_back(psSingleQuoted(cmd, ++pos));
  EXPECT_EQ(literals,
            (Args{profile + "\\Desktop\\CORVIDEL.lnk", w, "-E \"" + m + "\"", a, "CORVIDEL"}));
  EXPECT_NE(cmd.find("O''Neil \xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"),
            std::string::npos);
}

TEST(Registration, StartupValueIsTheQuietStart) {
  FakeSystem sys;
  Context ctx(sys);
  const std::string w =
      "C:\\Users\\Ana Maria\\AppData\\Local\\Programs\\Corvidel\\runtime\\pythonw.exe";
  const std::string m = "C:\\Users\\Ana Maria\\AppData\\Local\\Programs\\Corvidel\\app\\main.py";
  ASSERT_FALSE(registerStartup(ctx, w, m));
  ASSERT_EQ(sys.runs.size(), 1u);
  EXPECT_EQ(sys.runs[0].program, REG);
  EXPECT_EQ(sys.runs[0].args, (Args{"add", RUN_KEY, "/v", "Corvidel", "/t", "REG_SZ", "/d",
                                    "\"" + w + "\" -E \"" + m + "\" --background", "/f"}));
}

TEST(Registration, UninstallEntryStopsAtTheFirstFailure) {
  const Args names = {"DisplayName",     "DisplayVersion",       "Publisher",
                      "InstallLocation", "UninstallString",      "QuietUninstallString",
                      "DisplayIcon",     "EstimatedSize",        "NoModify",
                      "NoRepair"};
  const Args types = {"REG_SZ", "REG_SZ", "REG_SZ",    "REG_SZ",    "REG_SZ",
                      "REG_SZ", "REG_SZ", "REG_DWORD", "REG_DWORD", "REG_DWORD"};
  const Args data = {"CORVIDEL", "7.0", "QUELVAR", D, "\"" + C + "\" /uninstall",
                     "\"" + C + "\" /uninstall /quiet", C, "3", "1", "1"};
  for (size_t failAt : {size_t{0}, size_t{3}, size_t{10}}) {  // 0: none fails; else run number
    SCOPED_TRACE(failAt);
    FakeSystem sys;
    sys.putFile(C, std::string(2000, 'x'));  // 2000 + 49 bytes: 3 KB rounded up
    sys.putFile(D + "\\app\\main.py", std::string(49, 'x'));
    int n = 0;
    sys.onRun = [&](const RunRecord&) {
      return ++n == static_cast<int>(failAt) ? RunReply{1, "ERRO", {}} : RunReply{};
    };
    Context ctx(sys);
    Error e = registerUninstall(ctx, D);
    EXPECT_EQ(bool(e), failAt != 0);
    size_t expectedRuns = failAt == 0 ? 10 : failAt;
    ASSERT_EQ(sys.runs.size(), expectedRuns);
    for (size_t i = 0; i < expectedRuns; ++i) {
      EXPECT_EQ(sys.runs[i].program, REG);
      EXPECT_EQ(sys.runs[i].args,
                (Args{"add", UNINSTALL_KEY, "/v", names[i], "/t", types[i], "/d", data[i], "/f"}));
    }
  }
}

TEST(Registration, UnmeasurableSizeIsLeftOut) {
  FakeSystem sys;  // no install directory to measure
  Context ctx(sys);
  ASSERT_FALSE(registerUninstall(ctx, D));
  EXPECT_EQ(sys.runs.size(), 9u);
  for (const auto& r : sys.runs) EXPECT_NE(r.args[3], "EstimatedSize");
}

TEST(Registration, CopyFile) {
  FakeSystem sys;
  std::string big(100000, 'z');
  sys.putFile("C:\\src\\setup.exe", big);
  sys.putFile("C:\\D\\copy.exe", "older and longer content that must go entirely" + big);
  ASSERT_FALSE(copyFile(sys, "C:\\src\\setup.exe", "C:\\D\\copy.exe"));
  EXPECT_EQ(sys.files["C:\\D\\copy.exe"], big);

  Error missing = copyFile(sys, "C:\\src\\none.exe", "C:\\D\\x.exe");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(sys.hasFile("C:\\D\\x.exe"));

  sys.readOnly.insert("C:\\D\\copy.exe");
  Error ro = copyFile(sys, "C:\\src\\setup.exe", "C:\\D\\copy.exe");
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro.message(), "criar C:\\D\\copy.exe: Acesso negado.");

  sys.failRead.insert("C:\\src\\setup.exe");
  Error rd = copyFile(sys, "C:\\src\\setup.exe", "C:\\D\\other.exe");
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd.message(), "ler: erro de E/S");
}

TEST(Registration, SamePathUsesTheCurrentFolder) {
  FakeSystem sys;
  sys.cwd = "C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel";
  EXPECT_TRUE(samePath(sys, "corvidel_installer.exe", C));
  EXPECT_TRUE(samePath(sys, ".\\x\\..\\CORVIDEL_INSTALLER.EXE", C));
  EXPECT_FALSE(samePath(sys, "..\\Corvidel_Installer.exe", C));
}

TEST(Registration, SamePathCleansThenLeavesCaseToTheSystem) {
  const char* cwd = "C:\\Users\\Ana\\Downloads";
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel\\Corvidel_Installer.exe",
       "c:\\users\\ANA\\appdata\\local\\programs\\corvidel\\corvidel_installer.EXE", true},
      {"C:\\A\\.\\b\\..\\c.exe", "c:/a/c.exe", true},
      {"setup.exe", "C:\\Users\\ana\\downloads\\SETUP.exe", true},
      {"..\\Desktop\\x", "C:\\Users\\Ana\\Desktop\\x", true},
      {"\\x", "C:\\X", true},
      {"C:x", "C:\\Users\\Ana\\Downloads\\x", true},
      {"D:x", "D:\\x", true},
      {"C:\\Usuários\\JOÃO\\ação.exe", "c:\\usuÁrios\\joão\\AÇÃO.EXE", true},
      {"C:\\a\\b.exe", "C:\\a\\b.exe.", false},
      {"C:\\PROGRA~1\\x", "C:\\Program Files\\x", false},
      {"C:\\a\\b.exe", "D:\\a\\b.exe", false},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.cwd = cwd;
    EXPECT_EQ(samePath(sys, c.a, c.b), c.same) << c.a << " vs " << c.b;
  }

  // What counts as the same letter is the system's answer, asked once with both cleaned paths.
  FakeSystem sys;
  std::vector<std::pair<std::string, std::string>> asked;
  sys.foldEqualHook = [&](const std::string& a, const std::string& b) {
    asked.emplace_back(a, b);
    return true;
  };
  EXPECT_TRUE(samePath(sys, "C:\\x\\..\\Iı.exe", "c:\\II.EXE"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "C:\\Iı.exe");
  EXPECT_EQ(asked[0].second, "c:\\II.EXE");
}

}  // namespace
}  // namespace corvidel
