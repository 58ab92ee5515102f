#include "registration.h"

#include <memory>

#include "log.h"

#include "build_config.h"
#include "runner.h"
#include "winpath.h"

namespace corvidel {

std::string regPath(Context& ctx) {
  return winpath::join(ctx.sys.getEnv("SystemRoot"), "System32", "reg.exe");
}

std::string shortcutPath(Context& ctx) {
  return winpath::join(ctx.sys.getEnv("USERPROFILE"), "Desktop", "CORVIDEL.lnk");
}

std::string shortcutCommand(const std::string& lnk, const std::string& target,
                            const std::string& script, const std::string& workDir) {
  return format(
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('%s');$s.TargetPath='%s';"
      "$s.Arguments='-E \"%s\"';$s.WorkingDirectory='%s';$s.Description='CORVIDEL';$s.Save()",
      {psQuote(lnk), psQuote(target), psQuote(script), psQuote(workDir)});
}

std::string startupCommand(const std::string& interpreter, const std::string& script) {
  return format("\"%s\" -E \"%s\" --background", {interpreter, script});
}

Error createDesktopShortcut(Context& ctx, const std::string& interpreter, const std::string& script,
                            const std::string& workDir) {
  return runLogged(ctx, powershellPath(ctx),
                   {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                    shortcutCommand(shortcutPath(ctx), interpreter, script, workDir)});
}

Error registerStartup(Context& ctx, const std::string& interpreter, const std::string& script) {
  return runLogged(ctx, regPath(ctx),
                   {"add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d",
                    startupCommand(interpreter, script), "/f"});
}

Error registerUninstall(Context& ctx, const std::string& installDir) {
  std::string copy = winpath::join(installDir, "Corvidel_Installer.exe");
  // EstimatedSize is in KB; a size that cannot be measured is left out rather than guessed.
  uint64_t bytes = 0;
  std::string sizeKb;
  if (Error e = ctx.sys.diskUsage(installDir, bytes))
    logf(ctx, "Aviso: tamanho da instalação não medido: %v", {e.message()});
  else
    sizeKb = std::to_string((bytes + 1023) / 1024);
  struct Value {
    const char* name;
    const char* type;
    std::string data;
  };
  const Value values[] = {
      {"DisplayName", "REG_SZ", "CORVIDEL"},
      {"DisplayVersion", "REG_SZ", CORVIDEL_VERSION},
      {"Publisher", "REG_SZ", "QUELVAR"},
      {"InstallLocation", "REG_SZ", installDir},
      {"UninstallString", "REG_SZ", format("\"%s\" /uninstall", {copy})},
      {"QuietUninstallString", "REG_SZ", format("\"%s\" /uninstall /quiet", {copy})},
      {"DisplayIcon", "REG_SZ", copy},
      {"EstimatedSize", "REG_DWORD", sizeKb},
      {"NoModify", "REG_DWORD", "1"},
      {"NoRepair", "REG_DWORD", "1"},
  };
  std::string reg = regPath(ctx);
  for (const Value& v : values) {
    if (v.data.empty()) continue;
    if (Error e = runLogged(ctx, reg,
                            {"add", kUninstallKey, "/v", v.name, "/t", v.type, "/d", v.data, "/f"}))
      return e;
  }
  return {};
}

Error copyFile(System& sys, const std::string& from, const std::string& to) {
  std::unique_ptr<ReadableFile> in;
  if (Error e = sys.openRead(from, in)) return e;
  std::unique_ptr<WritableFile> out;
  if (Error e = sys.createFile(to, 0666, out)) {
    (void)in->close();
    return e;
  }
  Error copyErr;
  char buf[32 * 1024];
  for (;;) {
    size_t got = 0;
    if ((copyErr = in->read(buf, sizeof buf, got))) break;
    if (got == 0) break;
    if ((copyErr = out->write(buf, got))) break;
  }
  Error closeErr = out->close();
  (void)in->close();
  if (copyErr) return copyErr;
  return closeErr;
}

bool samePath(System& sys, const std::string& a, const std::string& b) {
  const std::string cwd = sys.currentDir();
  return sys.equalFoldCase(winpath::absolute(a, cwd), winpath::absolute(b, cwd));
}

}  // namespace corvidel
