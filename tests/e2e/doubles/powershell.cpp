// Double of Windows PowerShell (powershell.exe under System32\WindowsPowerShell\v1.0).
//
// It records its argument vector and carries out the commands the setup program sends, read the
// way Windows PowerShell 5.1 reads them (single-quoted strings where any of ' U+2018 U+2019 U+201A
// U+201B closes the string and a doubled one stands for itself; -like wildcards * ? [...] with the
// backtick as escape; a script file without byte-order mark read in the ANSI code page 1252):
//   download  WebClient.DownloadFile(address, path) through the system proxy with the user's
//             default credentials, or Invoke-WebRequest -Uri -OutFile: copies
//             C:\e2e\download\<last segment of the address> to the path, or fails with exit 1 when
//             control.txt says "download=offline". DownloadFile takes its path literally;
//             Invoke-WebRequest resolves -OutFile as a wildcard path, as Windows PowerShell 5.1
//             does: a path with an unescaped * ? [ or ] must match an existing file (the download
//             target never exists, so the download fails), and backtick escapes are undone.
//             "proxy=<address>" in control.txt: a proxy serves the address (the command prints
//             "Proxy em uso: <address>"); "download=proxy-auth" answers 407 as a proxy does to
//             a client without credentials;
//   shortcut  writes a JSON record of target, arguments, working folder and description at the
//             .lnk path (the folder must exist, as for the shell's own Save);
//   stop      lists the processes, takes the python.exe/pythonw.exe ones whose command line matches
//             the -like pattern and terminates them;
//   -EncodedCommand  base64 of UTF-16LE text, as PowerShell decodes it: the cleanup script,
//             which waits for the process of the given id (Wait-Process -Id N -Timeout S) and
//             removes the folder tree. "cleanup.delay=S" in control.txt makes it start S seconds
//             late, as Windows PowerShell 5.1 does on a slow machine. -File is refused as an
//             execution policy of AllSigned set by Group Policy refuses an unsigned script.
// A command that fits none of these is recorded with "parse_error" and ends with exit 1.
#include <winternl.h>

#include "common.h"

namespace {

bool isQuote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// Matches text against a template in which '\x01' stands for one single-quoted string and '\x02'
// for a decimal number; the values are appended to values. True when the whole text fits.
bool matchTemplate(const std::wstring& text, const std::wstring& tpl, std::vector<std::wstring>* values) {
  size_t i = 0;
  for (wchar_t t : tpl) {
    if (t == L'\x02') {
      size_t start = i;
      while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
      if (i == start) return false;
      values->push_back(text.substr(start, i - start));
      continue;
    }
    if (t != L'\x01') {
      if (i >= text.size() || text[i] != t) return false;
      ++i;
      continue;
    }
    if (i >= text.size() || !isQuote(text[i])) return false;
    ++i;
    std::wstring v;
    for (;;) {
      if (i >= text.size()) return false;  // unterminated string
      if (isQuote(text[i])) {
        if (i + 1 < text.size() && isQuote(text[i + 1])) {
          v += text[i + 1];
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      v += text[i++];
    }
    values->push_back(v);
  }
  return i == text.size();
}

wchar_t fold(wchar_t c) { return (wchar_t)(uintptr_t)CharLowerW((LPWSTR)(uintptr_t)c); }

// One element of a -like pattern.
struct Tok {
  enum Kind { Lit, One, Any, Set } kind;
  wchar_t ch = 0;
  std::vector<std::pair<wchar_t, wchar_t>> ranges;
};

bool compileLike(const std::wstring& p, std::vector<Tok>* toks) {
  for (size_t i = 0; i < p.size(); ++i) {
    wchar_t c = p[i];
    if (c == L'`' && i + 1 < p.size()) {
      toks->push_back({Tok::Lit, p[++i], {}});
    } else if (c == L'*') {
      toks->push_back({Tok::Any, 0, {}});
    } else if (c == L'?') {
      toks->push_back({Tok::One, 0, {}});
    } else if (c == L'[') {
      Tok t{Tok::Set, 0, {}};
      size_t j = i + 1;
      bool closed = false;
      while (j < p.size()) {
        wchar_t a = p[j];
        if (a == L']') {
          closed = true;
          break;
        }
        if (a == L'`' && j + 1 < p.size()) a = p[++j];
        if (j + 2 < p.size() && p[j + 1] == L'-' && p[j + 2] != L']') {
          t.ranges.push_back({fold(a), fold(p[j + 2])});
          j += 3;
        } else {
          t.ranges.push_back({fold(a), fold(a)});
          ++j;
        }
      }
      if (!closed) return false;  // PowerShell rejects such a pattern
      toks->push_back(t);
      i = j;
    } else {
      toks->push_back({Tok::Lit, c, {}});
    }
  }
  return true;
}

bool likeAt(const std::vector<Tok>& t, size_t ti, const std::wstring& s, size_t si) {
  for (; ti < t.size(); ++ti) {
    if (t[ti].kind == Tok::Any) {
      for (size_t k = si; k <= s.size(); ++k)
        if (likeAt(t, ti + 1, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    wchar_t c = fold(s[si]);
    if (t[ti].kind == Tok::Lit && fold(t[ti].ch) != c) return false;
    if (t[ti].kind == Tok::Set) {
      bool in = false;
      for (auto& r : t[ti].ranges) in = in || (c >= r.first && c <= r.second);
      if (!in) return false;
    }
    ++si;
  }
  return si == s.size();
}

// Command line of another process: the kernel query first, the process parameters as fallback.
bool commandLineOf(DWORD pid, std::wstring* out) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) return false;
  bool ok = false;
  std::vector<BYTE> buf(65536);
  ULONG len = 0;
  if (NtQueryInformationProcess(h, (PROCESSINFOCLASS)60, buf.data(), (ULONG)buf.size(), &len) == 0) {
    auto* us = (UNICODE_STRING*)buf.data();
    out->assign(us->Buffer, us->Length / sizeof(wchar_t));
    ok = true;
  } else {
    PROCESS_BASIC_INFORMATION pbi{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS params{};
    SIZE_T got = 0;
    if (NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, &len) == 0 &&
        ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, &got) &&
        ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, &got)) {
      std::wstring s(params.CommandLine.Length / sizeof(wchar_t), L'\0');
      if (ReadProcessMemory(h, params.CommandLine.Buffer, s.data(), params.CommandLine.Length, &got)) {
        *out = s;
        ok = true;
      }
    }
  }
  CloseHandle(h);
  return ok;
}

int stop(e2e::Json& rec, const std::wstring& regex, const std::wstring& pattern) {
  rec.str("action", std::string("stop")).str("name_regex", regex).str("like_pattern", pattern);
  std::vector<Tok> toks;
  if (!compileLike(pattern, &toks)) {
    rec.boolean("pattern_error", true);
    e2e::record(rec);
    e2e::out(STD_ERROR_HANDLE, "O padrão especificado não é válido.\r\n");
    return 1;
  }
  std::string procs = "[";
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    std::wstring name = pe.szExeFile;
    for (auto& c : name) c = fold(c);
    if (name != L"python.exe" && name != L"pythonw.exe") continue;
    std::wstring cmd;
    bool known = commandLineOf(pe.th32ProcessID, &cmd);
    bool matched = known && likeAt(toks, 0, cmd, 0);
    bool stopped = false;
    if (matched) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pe.th32ProcessID);
      if (h) {
        stopped = TerminateProcess(h, 1) != 0;
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
      }
    }
    e2e::Json p;
    p.num("pid", pe.th32ProcessID).str("name", std::wstring(pe.szExeFile)).str("cmdline", cmd);
    p.boolean("cmdline_known", known).boolean("matched", matched).boolean("stopped", stopped);
    std::string t = p.text();
    t.pop_back();  // drop the trailing line feed
    procs += (procs.size() > 1 ? ", " : "") + t;
  }
  CloseHandle(snap);
  rec.raw("processes", procs + "]");
  e2e::record(rec);
  return 0;
}

// Invoke-WebRequest's -OutFile in Windows PowerShell 5.1: a wildcard path. Returns false with
// PowerShell's message when it resolves to no file; otherwise the path with escapes undone.
bool resolveOutFile(const std::wstring& pattern, std::wstring* path) {
  std::wstring literal;
  bool wild = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = pattern[i];
    if (c == L'`' && i + 1 < pattern.size()) {
      literal += pattern[++i];
    } else {
      wild = wild || c == L'*' || c == L'?' || c == L'[' || c == L']';
      literal += c;
    }
  }
  if (wild) {
    // The only match that would do is an existing file, and the download target never exists.
    return false;
  }
  *path = literal;
  return true;
}

int download(e2e::Json& rec, const std::wstring& uri, const std::wstring& target, bool wildcard) {
  std::string mode = e2e::control("download", "ok");
  std::wstring outFile = target;
  bool resolved = !wildcard || resolveOutFile(target, &outFile);
  rec.str("action", std::string("download")).str("uri", uri).str("out_file", outFile).str("mode", mode);
  rec.str("method", std::string(wildcard ? "Invoke-WebRequest" : "WebClient.DownloadFile"));
  rec.boolean("resolved", resolved).str("progress", e2e::progressText());
  e2e::record(rec);
  if (!resolved) {
    e2e::out(STD_ERROR_HANDLE, "Invoke-WebRequest : Cannot perform operation because the wildcard path " +
                                   e2e::utf8(target) + " did not resolve to a file.\r\n");
    return 1;
  }
  // What each way of downloading prints for a failure.
  const std::string head = wildcard ? "Invoke-WebRequest : "
                                    : "Exceção ao chamar \"DownloadFile\" com \"2\" argumento(s): ";
  if (mode == "offline") {
    e2e::out(STD_ERROR_HANDLE, head + "O servidor remoto retornou um erro: O nome remoto não pôde ser resolvido\r\n");
    return 1;
  }
  if (!wildcard) {
    std::string proxy = e2e::control("proxy", "");
    if (!proxy.empty()) e2e::out(STD_OUTPUT_HANDLE, "Proxy em uso: " + proxy + "\r\n");
  }
  if (mode == "proxy-auth") {
    e2e::out(STD_ERROR_HANDLE, head + "O servidor remoto retornou um erro: (407) Autenticação de Proxy Necessária.\r\n");
    return 1;
  }
  std::wstring src = L"C:\\e2e\\download\\" + uri.substr(uri.find_last_of(L'/') + 1);
  if (!CopyFileW(src.c_str(), outFile.c_str(), FALSE)) {
    e2e::out(STD_ERROR_HANDLE, head + "(404) Não Localizado.\r\n");
    return 1;
  }
  return 0;
}

int shortcut(e2e::Json& rec, const std::vector<std::wstring>& v) {
  rec.str("action", std::string("shortcut")).str("lnk", v[0]);
  e2e::record(rec);
  e2e::Json lnk;
  lnk.str("target", v[1]).str("arguments", v[2]).str("working_directory", v[3]).str("description", v[4]);
  if (!e2e::writeFile(v[0], lnk.text())) {
    e2e::out(STD_ERROR_HANDLE, "Não é possível salvar o atalho \"" + e2e::utf8(v[0]) + "\".\r\n");
    return 1;
  }
  return 0;
}

void deleteTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      std::wstring p = dir + L"\\" + n;
      SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        deleteTree(p);
      else
        DeleteFileW(p.c_str());
    } while (FindNextFileW(f, &fd));
    FindClose(f);
  }
  SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(dir.c_str());
}

DWORD parentOf(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe))
    if (pe.th32ProcessID == pid) parent = pe.th32ParentProcessID;
  CloseHandle(snap);
  return parent;
}

std::string base64Decode(const std::wstring& in, bool* ok) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  *ok = in.size() % 4 == 0;
  for (wchar_t c : in) {
    if (c == L'=') break;
    size_t v = c < 128 ? digits.find((char)c) : std::string::npos;
    if (v == std::string::npos) {
      *ok = false;
      break;
    }
    acc = (acc << 6) | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += (char)((acc >> bits) & 0xFF);
    }
  }
  return out;
}

int runEncoded(e2e::Json& rec, const std::wstring& encoded) {
  rec.str("action", std::string("cleanup")).num("ppid", parentOf(GetCurrentProcessId()));
  int delay = e2e::controlInt("cleanup.delay", 0);
  rec.num("delay", delay);
  // PowerShell's own start: the uninstaller may be gone (and a new install under way) by then.
  for (int i = 0; i < delay * 10; ++i) Sleep(100);
  bool ok = false;
  std::string bytes = base64Decode(encoded, &ok);
  std::wstring text((const wchar_t*)bytes.data(), bytes.size() / 2);
  rec.str("script", text);
  std::vector<std::wstring> v;
  const std::wstring tpl =
      L"Wait-Process -Id \x02 -Timeout \x02 -ErrorAction SilentlyContinue; Remove-Item -LiteralPath \x01 "
      L"-Recurse -Force -ErrorAction SilentlyContinue";
  if (!ok || bytes.size() % 2 != 0 || !matchTemplate(text, tpl, &v)) {
    rec.boolean("parse_error", true);
    e2e::record(rec);
    return 1;
  }
  DWORD pid = (DWORD)_wtoi(v[0].c_str());
  DWORD timeout = (DWORD)_wtoi(v[1].c_str());
  // Wait-Process: a process that cannot be found is an error that the script silences.
  HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, pid);
  rec.num("wait_pid", pid).num("wait_timeout", timeout).boolean("wait_found", proc != nullptr);
  rec.str("remove", v[2]);
  e2e::record(rec);
  ULONGLONG t0 = GetTickCount64();
  bool timedOut = false;
  if (proc) {
    timedOut = WaitForSingleObject(proc, timeout * 1000) == WAIT_TIMEOUT;
    CloseHandle(proc);
  }
  ULONGLONG waited = GetTickCount64() - t0;
  deleteTree(v[2]);
  e2e::Json done;
  done.str("kind", std::string("cleanup-done")).str("remove", v[2]);
  done.num("waited_ms", (long long)waited).boolean("wait_timed_out", timedOut);
  done.boolean("removed", !e2e::exists(v[2]));
  e2e::record(done);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  e2e::Json rec = e2e::baseRecord("powershell", argc, argv);
  std::wstring command, file, encoded;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (_wcsicmp(a.c_str(), L"-Command") == 0) {
      // Everything after -Command is the command, joined with blanks.
      for (int j = i + 1; j < argc; ++j) command += (j > i + 1 ? L" " : L"") + std::wstring(argv[j]);
      break;
    }
    if (_wcsicmp(a.c_str(), L"-File") == 0 && i + 1 < argc) {
      file = argv[i + 1];
      break;
    }
    if (_wcsicmp(a.c_str(), L"-EncodedCommand") == 0 && i + 1 < argc) {
      encoded = argv[i + 1];
      break;
    }
  }
  if (!encoded.empty()) return runEncoded(rec, encoded);
  if (!file.empty()) {
    // The execution policy (AllSigned, from Group Policy) wins over -ExecutionPolicy Bypass.
    rec.str("action", std::string("file")).boolean("policy_refused", true);
    e2e::record(rec);
    e2e::out(STD_ERROR_HANDLE, "O arquivo não tem assinatura digital. Não é possível executar o script no sistema.\r\n");
    return 1;
  }

  std::vector<std::wstring> v;
  if (matchTemplate(command,
                    L"[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
                    L"$u=\x01; $c=New-Object Net.WebClient; $c.Proxy=[Net.WebRequest]::GetSystemWebProxy(); "
                    L"$c.Proxy.Credentials=[Net.CredentialCache]::DefaultNetworkCredentials; "
                    L"$p=$c.Proxy.GetProxy($u); if ($p.AbsoluteUri -ne ([Uri]$u).AbsoluteUri) "
                    L"{ 'Proxy em uso: ' + $p.AbsoluteUri }; $c.DownloadFile($u, \x01)",
                    &v)) {
    rec.boolean("proxy_default_credentials", true);
    return download(rec, v[0], v[1], false);
  }
  v.clear();
  if (matchTemplate(command,
                    L"[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
                    L"$ProgressPreference='SilentlyContinue'; Invoke-WebRequest -UseBasicParsing -Uri \x01 -OutFile \x01",
                    &v))
    return download(rec, v[0], v[1], true);
  v.clear();
  if (matchTemplate(command,
                    L"$s=(New-Object -ComObject WScript.Shell).CreateShortcut(\x01);$s.TargetPath=\x01;"
                    L"$s.Arguments=\x01;$s.WorkingDirectory=\x01;$s.Description=\x01;$s.Save()",
                    &v))
    return shortcut(rec, v);
  v.clear();
  if (matchTemplate(command,
                    L"Get-CimInstance Win32_Process | Where-Object { ($_.Name -match \x01) -and "
                    L"($_.CommandLine -like \x01) } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
                    L"-ErrorAction SilentlyContinue }",
                    &v))
    return stop(rec, v[0], v[1]);

  rec.boolean("parse_error", true);
  e2e::record(rec);
  e2e::out(STD_ERROR_HANDLE, "powershell double: comando não reconhecido\r\n");
  return 1;
}
