// Shared helpers of the test doubles that stand in for the programs the setup program starts
// (powershell.exe, the Python runtime installer, python.exe, pythonw.exe).
//
// Every double writes one JSON record per run into C:\e2e\records (numbered in the order the runs
// happened) and reads its orders from C:\e2e\control.txt (key=value lines). The harness prepares
// both folders in the Wine prefix; the setup program knows nothing of them.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace e2e {

inline const wchar_t* kRoot = L"C:\\e2e";
inline const wchar_t* kRecords = L"C:\\e2e\\records";
inline const wchar_t* kControl = L"C:\\e2e\\control.txt";

inline std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
  return w;
}

// Minimal JSON writer: an object built member by member.
class Json {
 public:
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += (char)c;
          }
      }
    }
    return out + "\"";
  }
  Json& str(const char* key, const std::wstring& v) { return raw(key, quote(utf8(v))); }
  Json& str(const char* key, const std::string& v) { return raw(key, quote(v)); }
  Json& num(const char* key, long long v) { return raw(key, std::to_string(v)); }
  Json& boolean(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
  Json& list(const char* key, const std::vector<std::wstring>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quote(utf8(v[i]));
    return raw(key, s + "]");
  }
  Json& raw(const char* key, const std::string& v) {
    body_ += (body_.empty() ? "" : ",\n ") + quote(key) + ": " + v;
    return *this;
  }
  std::string text() const { return "{" + body_ + "}\n"; }

 private:
  std::string body_;
};

inline bool writeFile(const std::wstring& path, const std::string& data, DWORD disposition = CREATE_ALWAYS) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &done, nullptr);
  CloseHandle(h);
  return ok && done == data.size();
}

inline bool readFile(const std::wstring& path, std::string* out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
  CloseHandle(h);
  return true;
}

inline bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Appends a record as the next numbered file: CREATE_NEW makes the numbering safe across processes.
inline void record(const Json& j) {
  CreateDirectoryW(kRoot, nullptr);
  CreateDirectoryW(kRecords, nullptr);
  std::string text = j.text();
  for (int n = 0; n < 100000; ++n) {
    wchar_t name[64];
    swprintf(name, 64, L"%ls\\%06d.json", kRecords, n);
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return;
    }
    DWORD done = 0;
    WriteFile(h, text.data(), (DWORD)text.size(), &done, nullptr);
    CloseHandle(h);
    return;
  }
}

// Value of key in control.txt, or def when absent.
inline std::string control(const std::string& key, const std::string& def = "") {
  std::string text;
  if (!readFile(kControl, &text)) return def;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
    pos = end + 1;
  }
  return def;
}

inline int controlInt(const std::string& key, int def) {
  std::string v = control(key);
  return v.empty() ? def : atoi(v.c_str());
}

inline const char* handleKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    default: return "unknown";
  }
}

// The facts every record carries: who ran, from where, with which command line and argument vector
// (as the C runtime split it), and how the parent set up the window and the standard handles.
inline Json baseRecord(const char* kind, int argc, wchar_t** argv) {
  Json j;
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  wchar_t cwd[MAX_PATH * 4];
  DWORD c = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  std::vector<std::wstring> args(argv, argv + argc);
  j.str("kind", std::string(kind))
      .num("pid", GetCurrentProcessId())
      .str("exe", std::wstring(exe, n))
      .str("cwd", std::wstring(cwd, c))
      .str("cmdline", std::wstring(GetCommandLineW()))
      .list("argv", args)
      .boolean("show_window_flag", (si.dwFlags & STARTF_USESHOWWINDOW) != 0)
      .num("show_window", si.wShowWindow)
      .str("stdin", std::string(handleKind(STD_INPUT_HANDLE)))
      .str("stdout", std::string(handleKind(STD_OUTPUT_HANDLE)))
      .str("stderr", std::string(handleKind(STD_ERROR_HANDLE)));
  return j;
}

// The line that the setup program's progress window shows now ("" when no such window is up).
inline std::wstring progressText() {
  HWND w = FindWindowW(L"CorvidelProgresso", nullptr);
  if (!w || !IsWindowVisible(w)) return L"";
  HWND label = FindWindowExW(w, nullptr, L"Static", nullptr);
  if (!label) return L"";
  wchar_t buf[512];
  int n = GetWindowTextW(label, buf, 512);
  return std::wstring(buf, n);
}

inline void out(DWORD which, const std::string& s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, s.data(), (DWORD)s.size(), &done, nullptr);
}

}  // namespace e2e
