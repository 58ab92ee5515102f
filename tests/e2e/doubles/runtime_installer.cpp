// Double of the Python runtime installer (GUI subsystem, like the real one).
//
// It records its argument vector and, depending on "runtime-installer" in control.txt:
//   ok (default): creates TargetDir and copies the interpreter doubles C:\e2e\bin\python.exe and
//                 C:\e2e\bin\pythonw.exe into it, exit 0;
//   fail:         creates nothing, exit 1603 (the code of a failed Windows Installer run);
//   nothing:      creates nothing, exit 0;
//   reboot:       as ok, but exit 3010 (done, restart needed).
//   copy:         copies the folder "runtime-installer.from" (a real Windows runtime, pip included)
//                 into TargetDir, exit 0 (1603 when a file cannot be copied).
#include "common.h"

namespace {

void makeDirs(const std::wstring& path) {
  for (size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

bool copyTree(const std::wstring& from, const std::wstring& to) {
  CreateDirectoryW(to.c_str(), nullptr);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((from + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ok = copyTree(from + L"\\" + name, to + L"\\" + name) && ok;
    else
      ok = CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE) && ok;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return ok;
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
  if (mode == "copy") {
    std::string from = e2e::control("runtime-installer.from");
    return copyTree(e2e::wide(from), target) ? 0 : 1603;
  }
  bool ok = CopyFileW(L"C:\\e2e\\bin\\python.exe", (target + L"\\python.exe").c_str(), FALSE) &&
            CopyFileW(L"C:\\e2e\\bin\\pythonw.exe", (target + L"\\pythonw.exe").c_str(), FALSE);
  if (!ok) return 1603;
  return mode == "reboot" ? 3010 : 0;
}
