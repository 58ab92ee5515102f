#include "install.h"

#include "dialogs.h"
#include "log.h"
#include "payload.h"
#include "registration.h"
#include "runner.h"
#include "runtime.h"
#include "winpath.h"

namespace corvidel {

std::string getInstallDir(System& sys) {
  std::string base = sys.getEnv("LOCALAPPDATA");
  if (base.empty()) base = sys.tempDir();
  return winpath::join(base, "Programs", "Corvidel");
}

Error install(Context& ctx) {
  System& sys = ctx.sys;
  const std::string D = getInstallDir(sys);
  const std::string A = winpath::join(D, "app");
  const std::string R = winpath::join(D, "runtime");
  const std::string P = winpath::join(R, "python.exe");
  const std::string W = winpath::join(R, "pythonw.exe");
  const std::string M = winpath::join(A, "main.py");
  const std::string C = winpath::join(D, "Corvidel_Installer.exe");

  if (Error e = sys.makeDirs(A)) return e;
  if (Error e = sys.makeDirs(R)) return e;

  initLog(ctx, D);
  logf(ctx, "Início da instalação. Diretório: %s", {D});
  if (ctx.quiet)
    logf(ctx, "Instalação em modo silencioso (/quiet): nenhuma mensagem será exibida.");
  msgBox(ctx, "CORVIDEL",
         "Instalando o CORVIDEL.\n\nO processo é automático e pode levar alguns minutos na "
         "primeira instalação. Não feche o computador durante a instalação.");

  if (Error e = extractPayload(sys, A)) return wrap("falha ao extrair arquivos do QUELVAR: %w", e);

  if (!sys.exists(P) || !sys.exists(W)) {
    logf(ctx, "Runtime Python não encontrado; instalando runtime privado.");
    if (Error e = installPrivatePython(ctx, R)) return e;
  } else {
    logf(ctx, "Runtime Python existente encontrado.");
  }

  if (!sys.exists(P))
    return Error::make("python.exe não foi encontrado após a instalação do runtime");

  if (Error e = runLogged(ctx, P, {"-m", "ensurepip", "--upgrade"}))
    logf(ctx, "ensurepip retornou erro; tentando continuar: %v", {e.message()});
  if (Error e = runLogged(
          ctx, P, {"-m", "pip", "install", "--disable-pip-version-check", "--upgrade", "pip"}))
    logf(ctx, "Atualização do pip falhou; tentando requirements com o pip disponível: %v",
         {e.message()});
  if (Error e = runLogged(ctx, P,
                          {"-m", "pip", "install", "--disable-pip-version-check", "-r",
                           winpath::join(A, "requirements.txt")}))
    return wrap(
        "falha ao instalar componentes do QUELVAR. Verifique a conexão com a internet e tente "
        "novamente: %w",
        e);

  if (auto self = sys.executablePath(); self && !samePath(sys, *self, C)) {
    if (Error e = copyFile(sys, *self, C))
      logf(ctx, "Aviso: não foi possível copiar instalador: %v", {e.message()});
  }

  if (Error e = createDesktopShortcut(ctx, W, M, A))
    logf(ctx, "Aviso: atalho de desktop não criado: %v", {e.message()});
  if (Error e = registerStartup(ctx, W, M))
    logf(ctx, "Aviso: inicialização automática não registrada: %v", {e.message()});
  if (Error e = registerUninstall(ctx, D))
    logf(ctx, "Aviso: entrada de desinstalação não registrada: %v", {e.message()});

  if (Error e = sys.startDetached(W, {M}, A))
    logf(ctx, "Aviso: não foi possível iniciar automaticamente: %v", {e.message()});

  logf(ctx, "Instalação concluída.");
  msgBox(ctx, "Instalação concluída",
         "CORVIDEL foi instalado com sucesso.\n\n• Não é necessário instalar Python "
         "manualmente.\n• O QUELVAR inicia com o Windows e fica em segundo plano.");
  return {};
}

}  // namespace corvidel
