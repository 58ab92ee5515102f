// Reads an open message box: boxtext.exe TITLE prints, as one JSON object in UTF-8, the text of the
// box with that title and the control ids of its buttons (1 OK, 6 Yes, 7 No). The relay log cuts
// long strings short; this gives the whole text.
#include "common.h"

namespace {

struct Found {
  std::wstring text;
  std::vector<int> buttons;
};

BOOL CALLBACK child(HWND h, LPARAM p) {
  auto* f = reinterpret_cast<Found*>(p);
  wchar_t cls[64];
  GetClassNameW(h, cls, 64);
  int n = GetWindowTextLengthW(h);
  std::wstring t(n + 1, L'\0');
  t.resize(GetWindowTextW(h, t.data(), n + 1));
  if (_wcsicmp(cls, L"Static") == 0 && !t.empty()) f->text = t;
  if (_wcsicmp(cls, L"Button") == 0) f->buttons.push_back(GetDlgCtrlID(h));
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HWND box = FindWindowW(L"#32770", argv[1]);
  e2e::Json j;
  j.boolean("found", box != nullptr);
  if (box) {
    Found f;
    EnumChildWindows(box, child, reinterpret_cast<LPARAM>(&f));
    std::string ids = "[";
    for (size_t i = 0; i < f.buttons.size(); ++i) ids += (i ? ", " : "") + std::to_string(f.buttons[i]);
    j.str("text", f.text).raw("buttons", ids + "]");
  }
  e2e::out(STD_OUTPUT_HANDLE, j.text());
  return box ? 0 : 1;
}
