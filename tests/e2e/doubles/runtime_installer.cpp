// Double of the Python runtime installer (GUI subsystem, like the real one).
//
// It records its argument vector and, depending on "runtime-installer" in control.txt:
//   ok (default): creates TargetDir and copies the interpreter doubles C:\e2e\bin\python.exe and
//                 C:\e2e\bin\pythonw.exe into it, exit 0;
//   fail:         creates nothing, exit 1603 (the code of a failed Windows Installer run);
//   nothing:      creates nothing, exit 0;
//   reboot:       as ok, but exit 3010 (done, restart needed).
#include "common.h"

namespace {

void makeDirs(const std::wstring& path) {
  for (size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string mode = e2e::control("runtime-installer", "ok");
  e2e::Json rec = e2e::baseRecord("runtime-installer", argc, argv);
  rec.str("mode", mode).str("progress", e2e::progressText());
  e2e::record(rec);

  if (mode == "fail") {
    e2e::out(STD_ERROR_HANDLE, "runtime-installer double: falha simulada\r\n");
    return 1603;
  }
  if (mode == "nothing") return 0;

  std::wstring target;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(L"TargetDir=", 0) == 0) target = a.substr(10);
  }
  if (target.empty()) {
    e2e::out(STD_ERROR_HANDLE, "runtime-installer double: TargetDir ausente\r\n");
    return 87;
  }
  makeDirs(target);
  bool ok = CopyFileW(L"C:\\e2e\\bin\\python.exe", (target + L"\\python.exe").c_str(), FALSE) &&
            CopyFileW(L"C:\\e2e\\bin\\pythonw.exe", (target + L"\\pythonw.exe").c_str(), FALSE);
  if (!ok) return 1603;
  return mode == "reboot" ? 3010 : 0;
}
