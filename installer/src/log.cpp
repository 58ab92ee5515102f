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

void initLog(Context& ctx, const std::string& folder) {
  (void)ctx.sys.makeDirs(folder);
  std::unique_ptr<WritableFile> f;
  if (ctx.sys.openAppend(winpath::join(folder, "installer.log"), 0644, f)) return;
  ctx.log = std::move(f);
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

std::string logPath(Context& ctx) { return winpath::join(getInstallDir(ctx.sys), "installer.log"); }

}  // namespace corvidel
