// Paths and a ready machine for the install and uninstall sequence tests.
#pragma once

#include <string>

#include "fake_system.h"
#include "runtime.h"

namespace corvidel::testing {

inline const std::string D = "C:\\Users\\ana\\AppData\\Local\\Programs\\Corvidel";
inline const std::string A = D + "\\app";
inline const std::string R = D + "\\runtime";
inline const std::string P = R + "\\python.exe";
inline const std::string W = R + "\\pythonw.exe";
inline const std::string M = A + "\\main.py";
inline const std::string C = D + "\\Corvidel_Installer.exe";
inline const std::string LOG = D + "\\installer.log";
inline const std::string REG = "C:\\Windows\\System32\\reg.exe";
inline const std::string PS = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline const std::string CACHE =
    "C:\\Users\\ana\\AppData\\Local\\Temp\\quelvar-python-3.13.7-amd64.exe";
inline const std::string LNK = "C:\\Users\\ana\\Desktop\\CORVIDEL.lnk";
inline const std::string RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::string UNINSTALL_KEY =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvidel";

// A machine with PowerShell and reg.exe in place.
inline void addSystemTools(FakeSystem& sys) {
  sys.putFile(PS, "powershell");
  sys.putFile(REG, "reg");
}

// A cached runtime installer with the digest of the build's settings, which creates both
// interpreters when it runs.
inline void addGoodRuntimeInstaller(FakeSystem& sys) {
  sys.putFile(CACHE, "python installer bytes");
  sys.digests["python installer bytes"] = defaultRuntimeSource().sha256;
}

inline bool runsRuntimeInstaller(const RunRecord& r) { return r.program == CACHE; }

}  // namespace corvidel::testing
