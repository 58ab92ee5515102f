// Self-check of the harness: an information box, then a yes/no question; the exit code is the
// question's answer. Proves that Wine starts, that boxes appear on the virtual screen, that the
// relay log shows them and that the harness can answer them.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  MessageBoxW(nullptr, L"Sonda\n\nação “aspas” • 1", L"Sonda E2E", 64);
  return MessageBoxW(nullptr, L"Responder?", L"Sonda E2E pergunta", 36);
}
