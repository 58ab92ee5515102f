#include "log.h"

#include <cstdio>

#include "install.h"
#include "winpath.h"

namespace corvidel {

std::string formatStamp(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

void initFallbackLog(Context& ctx) {
  std::string fallback = winpath::join(ctx.sys.tempDir(), kFallbackLogName);
  std::unique_ptr<WritableFile> f;
  if (ctx.sys.openAppend(fallback, 0644, f)) return;
  ctx.log = std::move(f);
  ctx.logFile = fallback;
}

void initLog(Context& ctx, const std::string& folder, bool create) {
  const std::string primary = winpath::join(folder, "installer.log");
  ctx.logFile = primary;
  Error made;
  if (create) made = ctx.sys.makeDirs(folder);
  std::unique_ptr<WritableFile> f;
  Error opened = ctx.sys.openAppend(primary, 0644, f);
  if (!opened) {
    ctx.log = std::move(f);
    return;
  }
  initFallbackLog(ctx);
  if (create)
    logf(ctx, "Não foi possível abrir o log %s (%v); as mensagens vão para este arquivo.",
         {primary, made ? made.message() : opened.message()});
}

void logf(Context& ctx, std::string_view fmt, std::initializer_list<std::string_view> values) {
  if (!ctx.log) return;
  std::string line = formatStamp(ctx.sys.localTime());
  line += ' ';
  line += format(fmt, values);
  line += "\r\n";
  (void)ctx.log->write(line.data(), line.size());
  (void)ctx.log->sync();
}

std::string logPath(Context& ctx) {
  if (!ctx.logFile.empty()) return ctx.logFile;
  return winpath::join(getInstallDir(ctx.sys), "installer.log");
}

}  // namespace corvidel
