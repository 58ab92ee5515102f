// Double of python.exe (console build) and pythonw.exe (GUI build).
//
// It records its argument vector and working folder, tells apart the runs the setup program makes
// (ensurepip, the pip upgrade, the requirements install, the application itself) and ends with the
// exit code that control.txt sets for that run ("exit.ensurepip=1", ...; default 0). Running as the
// application, it stays alive for "app.stay" seconds (default 0) so that an uninstall can stop it;
// when it ends by itself it writes an "app-exit" record. Every record lists the PYTHON* and PIP_*
// variables that the run inherited and the line of the setup program's progress window.
#include <cwchar>
#include <cwctype>

#include "common.h"

namespace {

std::string actionOf(int argc, wchar_t** argv) {
  // Interpreter options (-I, -E) come before -m or the script.
  int i = 1;
  while (i < argc && (std::wstring(argv[i]) == L"-I" || std::wstring(argv[i]) == L"-E")) ++i;
  if (i + 1 < argc && std::wstring(argv[i]) == L"-m" && std::wstring(argv[i + 1]) == L"ensurepip") return "ensurepip";
  if (i + 1 < argc && std::wstring(argv[i]) == L"-m" && std::wstring(argv[i + 1]) == L"pip") {
    for (int k = i + 2; k < argc; ++k)
      if (std::wstring(argv[k]) == L"-r") return "requirements";
    return "pip-upgrade";
  }
  return "app";
}

// The PYTHON* and PIP_* variables in the environment, as NAME=value.
std::vector<std::wstring> pythonVariables() {
  std::vector<std::wstring> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    std::wstring upper = entry;
    for (auto& c : upper) c = towupper(c);
    if (upper.rfind(L"PYTHON", 0) == 0 || upper.rfind(L"PIP_", 0) == 0) out.push_back(entry);
  }
  if (block) FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string action = actionOf(argc, argv);
  e2e::Json rec = e2e::baseRecord("python", argc, argv);
  rec.str("action", action).list("python_env", pythonVariables()).str("progress", e2e::progressText());
  e2e::record(rec);

  if (action == "app") {
    int stay = e2e::controlInt("app.stay", 0);
    for (int i = 0; i < stay * 10; ++i) Sleep(100);
    e2e::Json done;
    done.str("kind", std::string("app-exit")).num("pid", GetCurrentProcessId());
    e2e::record(done);
    return 0;
  }

  unsigned long code = strtoul(e2e::control("exit." + action, "0").c_str(), nullptr, 0);
  // Both streams, interleaved, with a non-ASCII byte sequence: the setup program must log them in
  // the order written and byte for byte.
  e2e::out(STD_OUTPUT_HANDLE, "python-double " + action + ": saída 1\r\n");
  e2e::out(STD_ERROR_HANDLE, "python-double " + action + ": erro 2\r\n");
  e2e::out(STD_OUTPUT_HANDLE, "python-double " + action + ": saída 3 exit " + std::to_string(code) + "\r\n");
  ExitProcess((UINT)code);
}
