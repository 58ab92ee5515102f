// Double of python.exe (console build) and pythonw.exe (GUI build).
//
// It records its argument vector and working folder, tells apart the runs the setup program makes
// (ensurepip, the pip upgrade, the requirements install, the application itself) and ends with the
// exit code that control.txt sets for that run ("exit.ensurepip=1", ...; default 0). Running as the
// application, it stays alive for "app.stay" seconds (default 0) so that an uninstall can stop it;
// when it ends by itself it writes an "app-exit" record.
#include "common.h"

namespace {

std::string actionOf(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"-m" && std::wstring(argv[2]) == L"ensurepip") return "ensurepip";
  if (argc >= 3 && std::wstring(argv[1]) == L"-m" && std::wstring(argv[2]) == L"pip") {
    for (int i = 3; i < argc; ++i)
      if (std::wstring(argv[i]) == L"-r") return "requirements";
    return "pip-upgrade";
  }
  return "app";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string action = actionOf(argc, argv);
  e2e::Json rec = e2e::baseRecord("python", argc, argv);
  rec.str("action", action);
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
