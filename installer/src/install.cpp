#include "install.h"

#include "dialogs.h"
#include "log.h"
#include "payload.h"
#include "registration.h"
#include "runner.h"
#include "runtime.h"
#include "uninstall.h"
#include "winpath.h"

namespace corvidel {

std::string getInstallDir(System& sys) {
  std::string base = sys.getEnv("LOCALAPPDATA");
  if (base.empty()) base = sys.tempDir();
  return winpath::join(base, "Programs", "Corvidel");
}

std::vector<std::string> isolatedPython(std::vector<std::string> args) {
  args.insert(args.begin(), "-I");
  return args;
}

std::vector<std::string> pipInstall(const std::string& wheels, std::vector<std::string> rest) {
  std::vector<std::string> args = {"-I", "-m", "pip", "install", "--isolated",
                                   "--disable-pip-version-check"};
  if (!wheels.empty()) {
    args.insert(args.end(), {"--no-index", "--find-links", wheels});
  }
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

void dropPythonVariables(Context& ctx) {
  for (const std::string& name : ctx.sys.envNames()) {
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.rfind("PYTHON", 0) != 0 && upper.rfind("PIP_", 0) != 0) continue;
    ctx.sys.unsetEnv(name);
    // The name only: a value may hold a password (an index address with credentials).
    logf(ctx, "Variável de ambiente %s ignorada: não passa ao Python privado.", {name});
  }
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

  // The log first (in the temporary folder when D cannot hold it), so that every failure,
  // even of the folders, leaves a trace.
  initLog(ctx, D);
  logf(ctx, "Início da instalação. Diretório: %s", {D});
  if (ctx.quiet)
    logf(ctx, "Instalação em modo silencioso (/quiet): nenhuma mensagem será exibida.");
  if (Error e = sys.makeDirs(A)) return e;
  if (Error e = sys.makeDirs(R)) return e;

  const std::string wheels = sys.getEnv(kWheelsVariable);
  if (!wheels.empty()) {
    logf(ctx, "Instalação sem internet: os componentes vêm da pasta %s (%s).",
         {wheels, kWheelsVariable});
    if (!sys.exists(wheels))
      return errorf("a pasta de componentes %s=%s não existe ou não está acessível",
                    {kWheelsVariable, wheels});
  }
  dropPythonVariables(ctx);

  msgBox(ctx, "CORVIDEL",
         "Instalando o CORVIDEL.\n\nO processo é automático e pode levar alguns minutos na "
         "primeira instalação. Não feche o computador durante a instalação.");

  // An upgrade: the running copies hold the old code; they end before their files change and
  // the new one starts at the end (its single-instance lock goes with the old process).
  if (sys.exists(M)) {
    progress(ctx, "Encerrando o CORVIDEL em execução…");
    logf(ctx, "Instalação existente encontrada; encerrando as cópias do CORVIDEL em execução.");
    (void)runLogged(ctx, powershellPath(ctx),
                    {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", stopCommand(A)});
  }

  progress(ctx, "Copiando os arquivos do CORVIDEL…");
  if (Error e = extractPayload(sys, A)) return wrap("falha ao extrair arquivos do QUELVAR: %w", e);

  if (!sys.exists(P) || !sys.exists(W)) {
    logf(ctx, "Runtime Python não encontrado; instalando runtime privado.");
    if (Error e = installPrivatePython(ctx, R)) return e;
  } else {
    logf(ctx, "Runtime Python existente encontrado.");
  }

  if (!sys.exists(P))
    return Error::make("python.exe não foi encontrado após a instalação do runtime");

  // Every interpreter run is isolated from the user's environment and works in the runtime
  // folder: nothing of the folder the setup was started from (Downloads) is imported.
  progress(ctx, "Instalando componentes…");
  if (Error e = runLogged(ctx, P, isolatedPython({"-m", "ensurepip", "--upgrade"}), R))
    logf(ctx, "ensurepip retornou erro; tentando continuar: %v", {e.message()});
  if (Error e = runLogged(ctx, P, pipInstall(wheels, {"--upgrade", "pip"}), R))
    logf(ctx, "Atualização do pip falhou; tentando requirements com o pip disponível: %v",
         {e.message()});
  if (Error e =
          runLogged(ctx, P, pipInstall(wheels, {"-r", winpath::join(A, "requirements.txt")}), R))
    return wrap(
        wheels.empty()
            ? "falha ao instalar componentes do QUELVAR. Verifique a conexão com a internet e "
              "tente novamente: %w"
            : "falha ao instalar componentes do QUELVAR a partir da pasta de componentes. "
              "Verifique se ela tem todos os pacotes de requirements.txt: %w",
        e);

  progress(ctx, "Registrando o CORVIDEL…");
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

  // -E: PYTHON* variables of the machine are ignored, as in the shortcut and the Run value.
  if (Error e = sys.startDetached(W, {"-E", M}, A))
    logf(ctx, "Aviso: não foi possível iniciar automaticamente: %v", {e.message()});

  logf(ctx, "Instalação concluída.");
  msgBox(ctx, "Instalação concluída",
         "CORVIDEL foi instalado com sucesso.\n\n• Não é necessário instalar Python "
         "manualmente.\n• O QUELVAR inicia com o Windows e fica em segundo plano.");
  return {};
}

}  // namespace corvidel
