#include "app.h"

#include "dialogs.h"
#include "install.h"
#include "log.h"
#include "uninstall.h"

namespace corvidel {

int runMain(Context& ctx, const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (ctx.sys.equalFoldCase(a, "/quiet")) ctx.quiet = true;
  if (!args.empty() && ctx.sys.equalFoldCase(args[0], "/uninstall")) {
    uninstall(ctx);
    return 0;
  }
  Error e = install(ctx);
  if (!e) return 0;
  logf(ctx, "ERRO FATAL: %v", {e.message()});
  msgBox(ctx, "Falha na instalação",
         format("Não foi possível instalar o %s.\n\n%v\n\nVeja o log em:\n%s",
                {"CORVIDEL", e.message(), logPath(ctx)}));
  return 1;
}

}  // namespace corvidel
