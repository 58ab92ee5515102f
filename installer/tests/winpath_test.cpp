#include "winpath.h"

#include <gtest/gtest.h>

namespace {

TEST(WinPath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a//b\\\\c\\", "a\\b\\c"},
      {"./a/./b/.", "a\\b"},
      {"a/../main.py", "main.py"},
      {"a/b/../../c", "c"},
      {"../x.txt", "..\\x.txt"},
      {"a/../../x", "..\\x"},
      {"../../a/..", "..\\.."},
      {"notas..txt", "notas..txt"},
      {"/x.txt", "\\x.txt"},
      {"\\..\\x", "\\x"},
      {"C:/x.txt", "C:\\x.txt"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:x\\..\\y", "C:y"},
      {"//server/share/a/../b", "\\\\server\\share\\b"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\"},
      {"//x", "\\\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::clean(c.in), c.want) << "in: " << c.in;
}

TEST(WinPath, JoinAndIsAbs) {
  EXPECT_EQ(winpath::join("C:\\Users\\ana\\AppData\\Local", "Programs", "Corvidel"),
            "C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel");
  EXPECT_EQ(winpath::join("C:\\dest\\", "\\x.txt"), "C:\\dest\\x.txt");
  EXPECT_EQ(winpath::join("C:\\dest", "a/../main.py"), "C:\\dest\\main.py");
  EXPECT_EQ(winpath::join("", "x"), "x");

  struct Case {
    const char* in;
    bool abs;
  } cases[] = {{"C:\\x", true}, {"c:/x", true}, {"\\\\srv\\s", true}, {"//x", true},
               {"C:x", false},  {"\\x", false}, {"x\\y", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(winpath::isAbs(c.in), c.abs) << "in: " << c.in;
}

TEST(WinPath, FoldCase) {
  EXPECT_EQ(winpath::foldCase("ÀÉÎÕÜÇ ÆØÞ Ÿ ĀĹŽ ΑΩ ДЁ"), "àéîõüç æøþ ÿ āĺž αω дё");
  // Bytes that are not UTF-8 are left alone.
  EXPECT_EQ(winpath::foldCase(std::string("A\xC3\x28Z\xFF", 5)), std::string("a\xC3\x28z\xFF", 5));
}

}  // namespace
