// Answers an open message box through its own window, whatever has the keyboard focus:
//   answer.exe TITLE KEY
// KEY is "Return" (the box's default push button), "y" (Yes), "n" (No) or "Escape" (Cancel). The box
// (dialog class #32770 with that title) gets the button's WM_COMMAND, exactly what a press of the
// button sends. Prints {"found": ..., "id": ...} and ends with 0 when the box was there.
#include "common.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HWND box = FindWindowW(L"#32770", argv[1]);
  // A box is answered once it is on the screen: before that its buttons may not be laid out yet (the
  // dialog holds every button kind and hides those its type does not use).
  bool ready = box != nullptr && IsWindowVisible(box);
  e2e::Json j;
  j.boolean("found", ready);
  if (!ready) {
    e2e::out(STD_OUTPUT_HANDLE, j.text());
    return 1;
  }
  auto shown = [box](int id) {
    HWND b = GetDlgItem(box, id);
    return b != nullptr && (GetWindowLongW(b, GWL_STYLE) & WS_VISIBLE) != 0;
  };
  std::wstring key = argv[2];
  int id = IDOK;
  if (key == L"y") {
    id = IDYES;
  } else if (key == L"n") {
    id = IDNO;
  } else if (key == L"Escape") {
    id = IDCANCEL;
  } else {
    // The default push button (Return presses it); a box without one takes its first shown button.
    id = 0;
    for (int candidate : {IDOK, IDYES, IDCANCEL, IDNO, IDABORT, IDRETRY, IDIGNORE}) {
      if (!shown(candidate)) continue;
      if (id == 0) id = candidate;
      if ((GetWindowLongW(GetDlgItem(box, candidate), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON) {
        id = candidate;
        break;
      }
    }
    if (id == 0) id = IDOK;
  }
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(box, id));
  j.num("id", id);
  e2e::out(STD_OUTPUT_HANDLE, j.text());
  return 0;
}
