/* Test runtime only: Wine 8 has no bcryptprimitives.dll, whose ProcessPrng the Rust-built wheels
 * (cryptography) import. This one-function stand-in, laid beside python.exe, draws from
 * BCryptGenRandom, the system's preferred generator, as the real function does. */
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG n = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
        data += n;
        size -= n;
    }
    return TRUE;
}
