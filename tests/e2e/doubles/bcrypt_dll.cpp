// A planted bcrypt.dll: the DLL an attacker leaves in the Downloads folder next to a setup
// program. It records every process that loads it (a "dll-loaded" record naming the program) and
// does no hashing. A program that is not open to planting never loads it.
#include "common.h"
// bcrypt.h needs the types of windows.h (from common.h)
#include <bcrypt.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t exe[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    e2e::Json j;
    j.str("kind", std::string("dll-loaded")).str("dll", std::string("bcrypt.dll"));
    j.str("program", std::wstring(exe, n)).num("pid", GetCurrentProcessId());
    e2e::record(j);
  }
  return TRUE;
}

#define PLANTED(name, ...)                                            \
  extern "C" __declspec(dllexport) NTSTATUS WINAPI name(__VA_ARGS__) { \
    return (NTSTATUS)0xC00000BBL; /* STATUS_NOT_SUPPORTED */          \
  }

PLANTED(BCryptOpenAlgorithmProvider, BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG)
PLANTED(BCryptCreateHash, BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG)
PLANTED(BCryptHashData, BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG)
PLANTED(BCryptFinishHash, BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG)
PLANTED(BCryptDestroyHash, BCRYPT_HASH_HANDLE)
PLANTED(BCryptCloseAlgorithmProvider, BCRYPT_ALG_HANDLE, ULONG)
