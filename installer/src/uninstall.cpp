#include "uninstall.h"

#include <memory>

#include "dialogs.h"
#include "install.h"
#include "log.h"
#include "registration.h"
#include "runner.h"
#include "winpath.h"

namespace corvidel {

std::string stopCommand(const std::string& appDir) {
  // The folder is matched literally: wildcard characters in it are escaped for -like.
  return format(
      "Get-CimInstance Win32_Process | Where-Object { ($_.Name -match '^pythonw?\\.exe$') -and "
      "($_.CommandLine -like '*%s*main.py*') } | ForEach-Object { Stop-Process -Id $_.ProcessId "
      "-Force -ErrorAction SilentlyContinue }",
      {psQuote(psWildcardEscape(appDir))});
}

std::string cleanupScript(const std::string& installDir, uint32_t uninstallerPid) {
  // It waits, at most ten minutes, for the uninstaller to end: until then the uninstaller holds
  // installer.log (and, when it runs from there, the installer copy) and the folder cannot go.
  return format(
      "Wait-Process -Id %s -Timeout 600 -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
      "'%s' -Recurse -Force -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
      "$MyInvocation.MyCommand.Path -Force -ErrorAction SilentlyContinue",
      {std::to_string(uninstallerPid), psQuote(installDir)});
}

void uninstall(Context& ctx) {
  System& sys = ctx.sys;
  const std::string D = getInstallDir(sys);
  initLog(ctx, D);
  if (ctx.quiet)
    logf(ctx,
         "Desinstalação em modo silencioso (/quiet): confirmação assumida, nenhuma mensagem será "
         "exibida.");

  if (!askYesNo(ctx, "Desinstalar QUELVAR",
                "Deseja remover o CORVIDEL deste computador?\n\nO histórico de notas e "
                "configurações em AppData será preservado."))
    return;

  const std::string ps = powershellPath(ctx);
  const std::string reg = regPath(ctx);
  (void)runLogged(ctx, ps,
                  {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                   stopCommand(winpath::join(D, "app"))});
  (void)runLogged(ctx, reg, {"delete", kRunKey, "/v", kRunValue, "/f"});
  (void)runLogged(ctx, reg, {"delete", kUninstallKey, "/f"});
  (void)sys.removeFile(shortcutPath(ctx));

  const std::string script = winpath::join(sys.tempDir(), "quelvar_cleanup.ps1");
  // Windows PowerShell reads a script without a byte-order mark in the ANSI code page, which
  // garbles a non-ASCII install path (a user named João): the mark makes it read UTF-8.
  const std::string body = "\xEF\xBB\xBF" + cleanupScript(D, sys.processId());
  std::unique_ptr<WritableFile> f;
  if (!sys.createFile(script, 0644, f)) {
    (void)f->write(body.data(), body.size());
    (void)f->close();
  }
  // The script runs from the temporary folder: a working folder inside D would keep D in use.
  (void)sys.startDetached(
      ps, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File", script},
      sys.tempDir());

  msgBox(ctx, "CORVIDEL",
         "Desinstalação iniciada. O programa será removido deste computador.\n\nSeu histórico "
         "local foi preservado em AppData.");
}

}  // namespace corvidel
