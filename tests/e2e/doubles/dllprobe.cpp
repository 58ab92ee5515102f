// The control of the DLL-planting scenario: a program that imports bcrypt.dll statically, as the
// setup program once did. Put beside the planted bcrypt.dll it must load it, which proves that
// the scenario would catch a setup program open to planting.
#include <windows.h>
#include <bcrypt.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  return BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? 0 : 1;
}
