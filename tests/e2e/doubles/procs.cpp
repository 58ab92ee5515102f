// Lists the running processes as one JSON array of {"pid", "name", "ppid"} objects (UTF-8).
#include "common.h"

int wmain() {
  std::string out = "[";
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    e2e::Json p;
    p.num("pid", pe.th32ProcessID).str("name", std::wstring(pe.szExeFile));
    p.num("ppid", pe.th32ParentProcessID);
    std::string t = p.text();
    t.pop_back();
    out += (out.size() > 1 ? ", " : "") + t;
  }
  CloseHandle(snap);
  e2e::out(STD_OUTPUT_HANDLE, out + "]\n");
  return 0;
}
