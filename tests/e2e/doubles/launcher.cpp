// Starts a program with another user profile: Wine sets LOCALAPPDATA, USERPROFILE, TEMP and TMP
// from its prefix and ignores the values given from outside, so they are set here.
//   launcher.exe LOCALAPPDATA USERPROFILE TEMP PROGRAM [ARGUMENT...]
// TMP takes TEMP's value. Waits for the program and ends with its exit code.
#include <windows.h>

#include <string>

namespace {

// Quoting that the C runtime undoes (the child sees each argument unchanged).
std::wstring quote(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  SetEnvironmentVariableW(L"LOCALAPPDATA", argv[1]);
  SetEnvironmentVariableW(L"USERPROFILE", argv[2]);
  SetEnvironmentVariableW(L"TEMP", argv[3]);
  SetEnvironmentVariableW(L"TMP", argv[3]);
  std::wstring cmd = quote(argv[4]);
  for (int i = 5; i < argc; ++i) cmd += L" " + quote(argv[i]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[4], cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return (int)code;
}
