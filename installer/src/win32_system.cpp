// The Windows implementation of System and the process entry. This is the only file that
// includes <windows.h>; UTF-16 exists only here, at the API boundary.
//
// DLLs: the executable imports only DLLs that Windows maps from its KnownDLLs list (kernel32,
// msvcrt), never from the program's folder. Everything else (user32, bcrypt) is loaded at run
// time from System32 alone, after the process's default search was narrowed to System32, so a
// DLL planted next to the setup program (typically in Downloads) is never loaded.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// bcrypt.h needs the types of windows.h; its functions are looked up at run time.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "app.h"
#include "runner.h"
#include "system.h"
#include "winpath.h"

namespace corvidel {
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, size_t len) {
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

std::string narrow(const std::wstring& w) { return narrow(w.data(), w.size()); }

// The system's own text for an error code.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = std::string(trimSpace(narrow(buf, n)));
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) {
    char num[48];
    std::snprintf(num, sizeof num, "erro do sistema %lu", static_cast<unsigned long>(code));
    text = num;
  }
  return text;
}

// `code` is GetLastError() taken right after the call that failed, before anything else runs.
Error sysError(const char* what, const std::string& path, DWORD code) {
  return Error::make(std::string(what) + " " + path + ": " + systemText(code));
}

// A DLL from System32 only.
HMODULE loadSystemDll(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Fn>
Fn procAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The SHA-256 functions of bcrypt.dll, loaded at run time.
struct BCrypt {
  decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) close = nullptr;

  bool load() {
    if (open != nullptr) return true;
    HMODULE dll = loadSystemDll(L"bcrypt.dll");
    if (dll == nullptr) return false;
    createHash = procAddress<decltype(createHash)>(dll, "BCryptCreateHash");
    hashData = procAddress<decltype(hashData)>(dll, "BCryptHashData");
    finishHash = procAddress<decltype(finishHash)>(dll, "BCryptFinishHash");
    destroyHash = procAddress<decltype(destroyHash)>(dll, "BCryptDestroyHash");
    close = procAddress<decltype(close)>(dll, "BCryptCloseAlgorithmProvider");
    auto o = procAddress<decltype(open)>(dll, "BCryptOpenAlgorithmProvider");
    if (!createHash || !hashData || !finishHash || !destroyHash || !close || !o) return false;
    open = o;
    return true;
  }
};

class Win32File final : public ReadableFile, public WritableFile {
 public:
  Win32File(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Win32File() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Error read(void* buf, size_t n, size_t& got) override {
    got = 0;
    DWORD chunk = n > 0x100000 ? 0x100000 : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!ReadFile(h_, buf, chunk, &done, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {};
      return sysError("ler", path_, code);
    }
    got = done;
    return {};
  }

  Error write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      DWORD chunk = n > 0x100000 ? 0x100000 : static_cast<DWORD>(n);
      DWORD done = 0;
      if (!WriteFile(h_, p, chunk, &done, nullptr)) {
        DWORD code = GetLastError();
        return sysError("gravar", path_, code);
      }
      p += done;
      n -= done;
    }
    return {};
  }

  Error sync() override {
    if (!FlushFileBuffers(h_)) {
      DWORD code = GetLastError();
      return sysError("gravar", path_, code);
    }
    return {};
  }

  Error close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::make("fechar " + path_ + ": arquivo já fechado");
    BOOL ok = CloseHandle(h_);
    DWORD code = ok ? 0 : GetLastError();
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return sysError("fechar", path_, code);
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

// A handle on the null device that child processes inherit as their standard streams.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

// The progress window: a small captioned window with one line of text, run by a thread of its
// own so that the sequence never waits for it. user32 and gdi32 are loaded from System32.
class ProgressWindow {
 public:
  ~ProgressWindow() { close(); }

  void show(const std::wstring& text) {
    if (thread_ == nullptr) {
      text_ = text;
      if (!load()) return;
      ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      thread_ = CreateThread(nullptr, 0, &ProgressWindow::run, this, 0, nullptr);
      if (thread_ == nullptr) return;
      HANDLE both[2] = {ready_, thread_};
      WaitForMultipleObjects(2, both, FALSE, 10000);
      return;
    }
    if (label_ != nullptr) fn_.setText(label_, text.c_str());
  }

  void close() {
    if (thread_ == nullptr) return;
    if (window_ != nullptr) fn_.post(window_, WM_CLOSE, 0, 0);
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    thread_ = nullptr;
    if (ready_ != nullptr) CloseHandle(ready_);
    ready_ = nullptr;
    window_ = label_ = nullptr;
  }

 private:
  struct Fns {
    decltype(&RegisterClassExW) registerClass = nullptr;
    decltype(&CreateWindowExW) create = nullptr;
    decltype(&DefWindowProcW) defProc = nullptr;
    decltype(&GetMessageW) getMessage = nullptr;
    decltype(&TranslateMessage) translate = nullptr;
    decltype(&DispatchMessageW) dispatch = nullptr;
    decltype(&PostMessageW) post = nullptr;
    decltype(&SendMessageW) send = nullptr;
    decltype(&SetWindowTextW) setText = nullptr;
    decltype(&DestroyWindow) destroy = nullptr;
    decltype(&PostQuitMessage) quit = nullptr;
    decltype(&ShowWindow) showWindow = nullptr;
    decltype(&GetSystemMetrics) metrics = nullptr;
    UINT(WINAPI* dpi)() = nullptr;  // GetDpiForSystem, Windows 10 1607 and later
    decltype(&GetStockObject) stockObject = nullptr;
  };

  bool load() {
    if (fn_.create != nullptr) return true;
    HMODULE u = loadSystemDll(L"user32.dll");
    HMODULE g = loadSystemDll(L"gdi32.dll");
    if (u == nullptr || g == nullptr) return false;
    Fns f;
    f.registerClass = procAddress<decltype(f.registerClass)>(u, "RegisterClassExW");
    f.defProc = procAddress<decltype(f.defProc)>(u, "DefWindowProcW");
    f.getMessage = procAddress<decltype(f.getMessage)>(u, "GetMessageW");
    f.translate = procAddress<decltype(f.translate)>(u, "TranslateMessage");
    f.dispatch = procAddress<decltype(f.dispatch)>(u, "DispatchMessageW");
    f.post = procAddress<decltype(f.post)>(u, "PostMessageW");
    f.send = procAddress<decltype(f.send)>(u, "SendMessageW");
    f.setText = procAddress<decltype(f.setText)>(u, "SetWindowTextW");
    f.destroy = procAddress<decltype(f.destroy)>(u, "DestroyWindow");
    f.quit = procAddress<decltype(f.quit)>(u, "PostQuitMessage");
    f.showWindow = procAddress<decltype(f.showWindow)>(u, "ShowWindow");
    f.metrics = procAddress<decltype(f.metrics)>(u, "GetSystemMetrics");
    f.dpi = procAddress<decltype(f.dpi)>(u, "GetDpiForSystem");
    f.stockObject = procAddress<decltype(f.stockObject)>(g, "GetStockObject");
    f.create = procAddress<decltype(f.create)>(u, "CreateWindowExW");
    if (!f.registerClass || !f.defProc || !f.getMessage || !f.translate || !f.dispatch ||
        !f.post || !f.send || !f.setText || !f.destroy || !f.quit || !f.showWindow ||
        !f.metrics || !f.stockObject || !f.create)
      return false;
    fn_ = f;
    return true;
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) {
      self_->fn_.destroy(w);
      return 0;
    }
    if (msg == WM_DESTROY) {
      self_->fn_.quit(0);
      return 0;
    }
    return self_->fn_.defProc(w, msg, wp, lp);
  }

  static DWORD WINAPI run(void* arg) {
    auto* me = static_cast<ProgressWindow*>(arg);
    self_ = me;
    const Fns& f = me->fn_;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ProgressWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"CorvidelProgresso";
    f.registerClass(&wc);
    int dpi = f.dpi ? static_cast<int>(f.dpi()) : 96;
    auto px = [dpi](int v) { return v * dpi / 96; };
    int w = px(440), h = px(120);
    int x = (f.metrics(SM_CXSCREEN) - w) / 2, y = (f.metrics(SM_CYSCREEN) - h) / 2;
    me->window_ = f.create(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName,
                           L"Instalando o CORVIDEL", WS_POPUP | WS_CAPTION | WS_BORDER, x, y, w, h,
                           nullptr, nullptr, wc.hInstance, nullptr);
    if (me->window_ != nullptr) {
      me->label_ = f.create(0, L"STATIC", me->text_.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT,
                            px(20), px(28), w - px(40), px(40), me->window_, nullptr,
                            wc.hInstance, nullptr);
      if (me->label_ != nullptr)
        f.send(me->label_, WM_SETFONT, reinterpret_cast<WPARAM>(f.stockObject(DEFAULT_GUI_FONT)),
               TRUE);
      f.showWindow(me->window_, SW_SHOWNOACTIVATE);
    }
    SetEvent(me->ready_);
    if (me->window_ == nullptr) return 1;
    MSG m;
    while (f.getMessage(&m, nullptr, 0, 0) > 0) {
      f.translate(&m);
      f.dispatch(&m);
    }
    return 0;
  }

  static inline ProgressWindow* self_ = nullptr;
  Fns fn_;
  std::wstring text_;
  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  HWND window_ = nullptr;
  HWND label_ = nullptr;
};

class Win32System final : public System {
 public:
  std::string getEnv(const std::string& name) override {
    std::wstring wname = wide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::string();
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    v.resize(n);
    return narrow(v);
  }

  std::vector<std::string> envNames() override {
    std::vector<std::string> names;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return names;
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      // "=C:=C:\..." entries (the current folder per drive) start with '='.
      const wchar_t* eq = wcschr(p + 1, L'=');
      if (p[0] == L'=' || eq == nullptr) continue;
      names.push_back(narrow(p, static_cast<size_t>(eq - p)));
    }
    FreeEnvironmentStringsW(block);
    return names;
  }

  void unsetEnv(const std::string& name) override {
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
  }

  std::string serviceContext() override {
    HMODULE advapi = loadSystemDll(L"advapi32.dll");
    if (advapi == nullptr) return std::string();
    using OpenTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
    using TokenInfoFn = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
    auto openToken = procAddress<OpenTokenFn>(advapi, "OpenProcessToken");
    auto tokenInfo = procAddress<TokenInfoFn>(advapi, "GetTokenInformation");
    if (openToken == nullptr || tokenInfo == nullptr) return std::string();
    HANDLE token = nullptr;
    if (!openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    auto query = [&](TOKEN_INFORMATION_CLASS cls) {
      DWORD n = 0;
      tokenInfo(token, cls, nullptr, 0, &n);
      std::vector<unsigned char> buf(n);
      if (n == 0 || !tokenInfo(token, cls, buf.data(), n, &n)) buf.clear();
      return buf;
    };
    // S-1-5-<rid>: NT AUTHORITY's well-known single-authority SIDs.
    auto ntRid = [](const SID* sid) -> long {
      static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
      if (sid->Revision != 1 || sid->SubAuthorityCount != 1) return -1;
      for (int i = 0; i < 6; ++i)
        if (sid->IdentifierAuthority.Value[i] != nt.Value[i]) return -1;
      return static_cast<long>(sid->SubAuthority[0]);
    };
    std::string found;
    std::vector<unsigned char> user = query(TokenUser);
    if (!user.empty()) {
      switch (ntRid(static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid))) {
        case SECURITY_LOCAL_SYSTEM_RID: found = "SYSTEM"; break;
        case SECURITY_LOCAL_SERVICE_RID: found = "LOCAL SERVICE"; break;
        case SECURITY_NETWORK_SERVICE_RID: found = "NETWORK SERVICE"; break;
        default: break;
      }
    }
    if (found.empty()) {
      // A service of its own account carries the SERVICE group (S-1-5-6).
      std::vector<unsigned char> groups = query(TokenGroups);
      if (!groups.empty()) {
        auto* g = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
        for (DWORD i = 0; i < g->GroupCount && found.empty(); ++i)
          if ((g->Groups[i].Attributes & SE_GROUP_ENABLED) &&
              ntRid(static_cast<const SID*>(g->Groups[i].Sid)) == SECURITY_SERVICE_RID)
            found = "serviço";
      }
    }
    CloseHandle(token);
    return found;
  }

  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    std::string s = narrow(buf, n);
    // "C:\Users\x\AppData\Local\Temp\" -> without the last separator, roots excepted.
    if (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
  }

  std::string currentDir() override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return "C:\\";
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return narrow(w);
  }

  std::optional<std::string> executablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::nullopt;
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      if (buf.size() >= 32768) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }

  LocalTime localTime() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  }

  void sleepSeconds(int seconds) override { Sleep(static_cast<DWORD>(seconds) * 1000); }

  uint32_t processId() override { return GetCurrentProcessId(); }

  bool equalFoldCase(const std::string& a, const std::string& b) override {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
  }

  Error makeDirs(const std::string& rawPath) override {
    std::string path = winpath::clean(rawPath);
    std::wstring w = wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return sysError("criar pasta", path, ERROR_ALREADY_EXISTS);
    }
    size_t sep = path.find_last_of('\\');
    std::string vol = winpath::volumeName(path);
    if (sep != std::string::npos && sep > vol.size()) {
      if (Error e = makeDirs(path.substr(0, sep))) return e;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD code = GetLastError();
      attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
      return sysError("criar pasta", path, code);
    }
    return {};
  }

  bool exists(const std::string& path) override {
    std::wstring w = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data) != 0;
  }

  bool isFile(const std::string& path) {
    std::wstring w = wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  }

  Error openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) override {
    std::wstring w = wide(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return sysError("abrir", path, code);
    }
    out = std::make_unique<Win32File>(h, path);
    return {};
  }

  Error createFile(const std::string& path, unsigned mode,
                   std::unique_ptr<WritableFile>& out) override {
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    std::wstring w = wide(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, attrs,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return sysError("criar", path, code);
    }
    if (!SetEndOfFile(h)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return sysError("criar", path, code);
    }
    out = std::make_unique<Win32File>(h, path);
    return {};
  }

  Error openAppend(const std::string& path, unsigned mode,
                   std::unique_ptr<WritableFile>& out) override {
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // Append access only: every write lands at the end of the file.
    std::wstring w = wide(path);
    // Delete sharing: the uninstaller moves its own open log aside with the install directory.
    HANDLE h = CreateFileW(w.c_str(), FILE_GENERIC_WRITE & ~FILE_WRITE_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return sysError("abrir", path, code);
    }
    out = std::make_unique<Win32File>(h, path);
    return {};
  }

  Error removeFile(const std::string& path) override {
    std::wstring w = wide(path);
    if (!DeleteFileW(w.c_str())) {
      DWORD code = GetLastError();
      return sysError("apagar", path, code);
    }
    return {};
  }

  Error createDir(const std::string& path) override {
    if (!CreateDirectoryW(wide(path).c_str(), nullptr)) {
      DWORD code = GetLastError();
      return sysError("criar pasta", path, code);
    }
    return {};
  }

  Error removeDir(const std::string& path) override {
    if (!RemoveDirectoryW(wide(path).c_str())) {
      DWORD code = GetLastError();
      return sysError("apagar pasta", path, code);
    }
    return {};
  }

  Error listDir(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileExW(wide(path + "\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return sysError("listar", path, code);
    }
    do {
      if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
      names.push_back(narrow(fd.cFileName, wcslen(fd.cFileName)));
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return {};
  }

  Error rename(const std::string& from, const std::string& to) override {
    // No MOVEFILE_COPY_ALLOWED: a move to another volume fails instead of copying.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) {
      DWORD code = GetLastError();
      return sysError("mover", from, code);
    }
    return {};
  }

  Error diskUsage(const std::string& path, uint64_t& bytes) override {
    bytes = 0;
    return addUsage(path, bytes, 0);
  }

  Error sha256File(const std::string& path, std::string& hexDigest) override {
    std::unique_ptr<ReadableFile> in;
    if (Error e = openRead(path, in)) return e;
    if (!bcrypt_.load()) {
      (void)in->close();
      return Error::make("SHA-256 indisponível no sistema");
    }
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (bcrypt_.open(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
      (void)in->close();
      return Error::make("SHA-256 indisponível no sistema");
    }
    Error err;
    if (bcrypt_.createHash(alg, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
      err = Error::make("SHA-256 indisponível no sistema");
    } else {
      std::vector<unsigned char> buf(64 * 1024);
      for (;;) {
        size_t got = 0;
        if ((err = in->read(buf.data(), buf.size(), got))) break;
        if (got == 0) break;
        if (bcrypt_.hashData(hash, buf.data(), static_cast<ULONG>(got), 0) < 0) {
          err = Error::make("falha no cálculo do SHA-256 de " + path);
          break;
        }
      }
      unsigned char digest[32];
      if (!err && bcrypt_.finishHash(hash, digest, sizeof digest, 0) < 0)
        err = Error::make("falha no cálculo do SHA-256 de " + path);
      if (!err) {
        static const char hex[] = "0123456789abcdef";
        hexDigest.clear();
        for (unsigned char b : digest) {
          hexDigest += hex[b >> 4];
          hexDigest += hex[b & 15];
        }
      }
      bcrypt_.destroyHash(hash);
    }
    bcrypt_.close(alg, 0);
    (void)in->close();
    return err;
  }

  // Resolves the program and creates the process with a hidden window and the given streams.
  Error spawn(const std::string& program, const std::vector<std::string>& args, HANDLE in,
              HANDLE out, const std::string& workDir, PROCESS_INFORMATION& pi) {
    auto found =
        lookPath(program, getEnv("PATH"), [this](const std::string& p) { return isFile(p); });
    if (!found) return Error::make("programa não encontrado no PATH: " + program);
    std::wstring app = wide(*found);
    std::wstring cmd = wide(buildCommandLine(program, args));
    std::wstring dir = wide(workDir);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        workDir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      DWORD code = GetLastError();
      return sysError("iniciar", program, code);
    }
    return {};
  }

  Error runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir, std::string& output, uint32_t& exitCode) override {
    output.clear();
    exitCode = 0;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) {
      DWORD code = GetLastError();
      return sysError("iniciar", program, code);
    }
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = openNul(GENERIC_READ);

    PROCESS_INFORMATION pi{};
    Error err = spawn(program, args, nul, wr, workDir, pi);
    CloseHandle(wr);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (err) {
      CloseHandle(rd);
      return err;
    }
    CloseHandle(pi.hThread);

    char buf[8192];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(rd, buf, sizeof buf, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code != ERROR_BROKEN_PIPE) err = sysError("ler a saída de", program, code);
        break;
      }
      if (got == 0) continue;
      output.append(buf, got);
    }
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) {
      DWORD failure = GetLastError();
      if (!err) err = sysError("aguardar", program, failure);
    }
    CloseHandle(pi.hProcess);
    exitCode = code;
    return err;
  }

  Error startDetached(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir) override {
    HANDLE nul = openNul(GENERIC_READ | GENERIC_WRITE);
    PROCESS_INFORMATION pi{};
    Error err = spawn(program, args, nul, nul, workDir, pi);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (err) return err;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  void showProgress(const std::string& text) override {
    if (text.empty()) {
      progress_.close();
    } else {
      progress_.show(wide(text));
    }
  }

  int messageBox(const std::optional<std::string>& title, const std::optional<std::string>& text,
                 unsigned type) override {
    using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    HMODULE user32 = loadSystemDll(L"user32.dll");
    if (user32 == nullptr) return 0;
    auto fn = procAddress<MessageBoxWFn>(user32, "MessageBoxW");
    if (fn == nullptr) return 0;
    std::wstring wtext = text ? wide(*text) : std::wstring();
    std::wstring wtitle = title ? wide(*title) : std::wstring();
    return fn(nullptr, text ? wtext.c_str() : nullptr, title ? wtitle.c_str() : nullptr, type);
  }

 private:
  Error addUsage(const std::string& dir, uint64_t& bytes, int depth) {
    if (depth > 64) return {};
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileExW(wide(dir + "\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return sysError("listar", dir, code);
    }
    Error err;
    do {
      if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;  // links are not ours
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        err = addUsage(dir + "\\" + narrow(fd.cFileName, wcslen(fd.cFileName)), bytes, depth + 1);
        if (err) break;
      } else {
        bytes += (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      }
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return err;
  }

  BCrypt bcrypt_;
  ProgressWindow progress_;
};

}  // namespace
}  // namespace corvidel

// What the C++ library calls on a fatal error (the program itself throws nothing). Its default
// prints the exception's demangled type on stderr, which a GUI program does not have, and brings
// in the whole demangler (~45 KB): ending at once is all that is left to do.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int wmain(int argc, wchar_t** argv) {
  // Before anything can load a DLL: System32 only, never the program's folder or the current one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvidel::narrow(argv[i], wcslen(argv[i])));
  corvidel::Win32System sys;
  corvidel::Context ctx(sys);
  return corvidel::runMain(ctx, args);
}
