#include "app.h"

#include "dialogs.h"
#include "install.h"
#include "log.h"
#include "uninstall.h"

namespace corvidel {

Switches parseSwitches(System& sys, const std::vector<std::string>& args) {
  Switches s;
  for (const std::string& a : args) {
    if (a.empty()) continue;
    if (sys.equalFoldCase(a, "/uninstall")) {
      s.uninstall = true;
    } else if (sys.equalFoldCase(a, "/quiet")) {
      s.quiet = true;
    } else if (a == "/?") {
      s.help = true;
    } else {
      s.unknown.push_back(a);
    }
  }
  return s;
}

std::string usageText() {
  return "Uso: Corvidel_Setup.exe [/uninstall] [/quiet]\n\n"
         "(sem opções)\tinstala ou atualiza o CORVIDEL para este usuário\n"
         "/uninstall\tremove o CORVIDEL deste computador\n"
         "/quiet\t\tnenhuma mensagem na tela; o resultado fica no código de saída e no log\n"
         "/?\t\tmostra esta ajuda\n\n"
         "Códigos de saída: 0 concluído, 1 falha na instalação, 2 opção desconhecida, "
         "3 recusado (conta do sistema ou serviço).";
}

int runMain(Context& ctx, const std::vector<std::string>& args) {
  System& sys = ctx.sys;
  const Switches s = parseSwitches(sys, args);
  ctx.quiet = s.quiet;

  if (!s.unknown.empty()) {
    // The install folder is not created for this: its log when it exists, else the fallback.
    initLog(ctx, getInstallDir(sys), false);
    std::string names;
    for (const std::string& u : s.unknown) names += (names.empty() ? "" : " ") + u;
    logf(ctx, "ERRO: opção desconhecida: %s. Opções aceitas: /uninstall, /quiet, /?", {names});
    msgBox(ctx, "CORVIDEL", format("Opção desconhecida: %s\n\n%s", {names, usageText()}));
    return kExitBadSwitches;
  }
  if (s.help) {
    msgBox(ctx, "CORVIDEL", usageText());
    return kExitDone;
  }
  if (std::string account = sys.serviceContext(); !account.empty()) {
    // The system profile is no user's: nothing is written there but this log.
    initFallbackLog(ctx);
    const std::string text = format(
        "O instalador do CORVIDEL foi iniciado como %s (conta do sistema ou serviço) e não "
        "continua: ele instala para um usuário e deve ser executado na sessão do próprio "
        "usuário (por exemplo, por um script de logon, não por um script de inicialização do "
        "computador).",
        {account});
    logf(ctx, "RECUSADO: %s", {text});
    msgBox(ctx, "CORVIDEL", text);
    return kExitRefused;
  }
  if (s.uninstall) {
    uninstall(ctx);
    return kExitDone;
  }
  Error e = install(ctx);
  if (!e) return kExitDone;
  logf(ctx, "ERRO FATAL: %v", {e.message()});
  msgBox(ctx, "Falha na instalação",
         format("Não foi possível instalar o %s.\n\n%v\n\nVeja o log em:\n%s",
                {"CORVIDEL", e.message(), logPath(ctx)}));
  return kExitFailed;
}

}  // namespace corvidel
