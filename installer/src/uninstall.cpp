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

std::string cleanupScript(const std::string& removedDir, uint32_t uninstallerPid) {
  // It waits, at most ten minutes, for the uninstaller to end: until then the uninstaller holds
  // its log (and, when it runs from there, the installer copy), both moved into removedDir.
  return format(
      "Wait-Process -Id %s -Timeout 600 -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
      "'%s' -Recurse -Force -ErrorAction SilentlyContinue",
      {std::to_string(uninstallerPid), psQuote(removedDir)});
}

std::string removedDirName(uint32_t pid, int n) {
  return format("Corvidel.removido-%s-%s", {std::to_string(pid), std::to_string(n)});
}

Error moveInstallAside(Context& ctx, const std::string& installDir, std::string& removedDir) {
  System& sys = ctx.sys;
  // Beside the install directory, so on the same volume: every move is a rename.
  const std::string parent = winpath::join(installDir, "..");
  Error made;
  for (int n = 0; n < 100; ++n) {
    removedDir = winpath::join(parent, removedDirName(sys.processId(), n));
    made = sys.createDir(removedDir);
    if (!made) break;
  }
  if (made) return made;

  std::vector<std::string> names;
  if (Error e = sys.listDir(installDir, names)) {
    logf(ctx, "Aviso: pasta de instalação não listada: %v", {e.message()});
    return {};
  }
  for (const std::string& name : names) {
    const std::string from = winpath::join(installDir, name);
    const std::string to = winpath::join(removedDir, name);
    // A stopped application's files are released a moment after its process ends.
    Error e;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) sys.sleepSeconds(1);
      if (!(e = sys.rename(from, to))) break;
    }
    if (e) logf(ctx, "Aviso: %s não pôde ser removido e fica no lugar: %v", {from, e.message()});
  }
  // Empty now, unless something stayed; a later install recreates it.
  (void)sys.removeDir(installDir);
  return {};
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

  // The install directory's content goes aside under a name of this uninstall's own, and the
  // cleanup removes only that: an install made right after this one (a "repair" of a deployment
  // script) gets a fresh D that the cleanup never touches.
  std::string removed;
  if (Error e = moveInstallAside(ctx, D, removed)) {
    logf(ctx, "Aviso: a pasta de instalação fica no lugar: %v", {e.message()});
  } else {
    logf(ctx, "Arquivos do programa movidos para %s, que será apagada quando a desinstalação "
              "terminar.",
         {removed});
    // The script's text goes on the command line, not in a file: a Group Policy execution
    // policy (AllSigned) refuses script files but does not apply to -EncodedCommand. It runs
    // from the temporary folder: a working folder inside what it removes would keep it in use.
    (void)sys.startDetached(ps,
                            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                             "-EncodedCommand",
                             psEncodedCommand(cleanupScript(removed, sys.processId()))},
                            sys.tempDir());
  }

  msgBox(ctx, "CORVIDEL",
         "Desinstalação iniciada. O programa será removido deste computador.\n\nSeu histórico "
         "local foi preservado em AppData.");
}

}  // namespace corvidel
