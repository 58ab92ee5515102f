#include "runtime.h"

#include "build_config.h"
#include "dialogs.h"
#include "log.h"
#include "runner.h"
#include "winpath.h"

namespace corvidel {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

constexpr const char* kDownloadFailed = "não foi possível baixar o runtime do Python: %w";

Error verify(System& sys, const std::string& path, const std::string& expected) {
  std::string digest;
  if (Error e = sys.sha256File(path, digest)) return e;
  if (lower(digest) != lower(expected))
    return errorf("SHA-256 de %s não confere (obtido %s, esperado %s)",
                  {path, lower(digest), lower(expected)});
  return {};
}

}  // namespace

RuntimeSource defaultRuntimeSource() { return {CORVIDEL_PYTHON_URL, CORVIDEL_PYTHON_SHA256}; }

std::string downloadCommand(const std::string& url, const std::string& outFile) {
  // Windows PowerShell 5.1 resolves Invoke-WebRequest's -OutFile as a wildcard path, so a
  // temporary folder holding [ or ] would make the download fail; WebClient.DownloadFile takes
  // the path literally. The system's proxy gets the user's own network credentials (an
  // authenticating proxy answers 407 otherwise), and the proxy in use is named in the output.
  return format(
      "[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12; "
      "$u='%s'; $c=New-Object Net.WebClient; $c.Proxy=[Net.WebRequest]::GetSystemWebProxy(); "
      "$c.Proxy.Credentials=[Net.CredentialCache]::DefaultNetworkCredentials; "
      "$p=$c.Proxy.GetProxy($u); if ($p.AbsoluteUri -ne ([Uri]$u).AbsoluteUri) "
      "{ 'Proxy em uso: ' + $p.AbsoluteUri }; $c.DownloadFile($u, '%s')",
      {psQuote(url), psQuote(outFile)});
}

Error installPrivatePython(Context& ctx, const std::string& runtimeDir) {
  return installPrivatePython(ctx, runtimeDir, defaultRuntimeSource());
}

Error installPrivatePython(Context& ctx, const std::string& runtimeDir, const RuntimeSource& src) {
  System& sys = ctx.sys;
  std::string setup = winpath::join(sys.tempDir(), kRuntimeInstallerName);

  if (!sys.exists(setup)) {
    progress(ctx, "Baixando o Python (≈ 25 MB)…");
    Error e = runLogged(
        ctx, powershellPath(ctx),
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", downloadCommand(src.url, setup)});
    if (e) return wrap(kDownloadFailed, e);
  }

  // Nothing downloaded is run before its digest matches the one the build was made with.
  if (Error e = verify(sys, setup, src.sha256)) {
    (void)sys.removeFile(setup);
    return wrap(kDownloadFailed, e);
  }

  progress(ctx, "Instalando o Python…");
  uint32_t code = 0;
  Error e = runLoggedCode(
      ctx, setup,
      {"/quiet", "InstallAllUsers=0", "Include_launcher=0", "Include_doc=0", "Include_test=0",
       "Include_pip=1", "Include_tcltk=1", "PrependPath=0", "Shortcuts=0", "AssociateFiles=0",
       "CompileAll=0", "TargetDir=" + runtimeDir},
      "", code);
  if (!e && code == kExitRestartRequired) {
    logf(ctx,
         "O instalador do Python terminou pedindo reinício do Windows (código 3010): a "
         "instalação continua; o reinício pode ficar para depois.");
  } else if (!e && code != 0) {
    e = Error::make(exitStatusText(code));
    logf(ctx, "ERRO EXEC: %v", {e.message()});
  }
  if (e) return wrap("falha ao instalar o runtime privado do Python: %w", e);

  std::string python = winpath::join(runtimeDir, "python.exe");
  std::string pythonw = winpath::join(runtimeDir, "pythonw.exe");
  for (int i = 0; i < 30; ++i) {
    if (sys.exists(python) && sys.exists(pythonw)) return {};
    sys.sleepSeconds(1);
  }
  return errorf("runtime instalado, mas python.exe/pythonw.exe não apareceu em %s", {runtimeDir});
}

}  // namespace corvidel
