// The installer log: installer.log in the install directory, one time-stamped line per entry.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "context.h"

namespace corvidel {

// "YYYY-MM-DD hh:mm:ss" (19 characters).
std::string formatStamp(const LocalTime& t);

// The log written when installer.log cannot be opened: Corvidel_Setup.log in the temporary folder.
constexpr const char* kFallbackLogName = "Corvidel_Setup.log";

// Opens the folder's installer.log for appending, creating the folder first when `create` is
// set (failures ignored). When that file does not open, the temporary folder's
// Corvidel_Setup.log takes its place (its first line says why when `create` is set); when
// neither opens, the log stays absent. ctx.logFile names the file in use.
void initLog(Context& ctx, const std::string& folder, bool create = true);
// Opens the temporary folder's Corvidel_Setup.log directly.
void initFallbackLog(Context& ctx);

// Appends one line (stamp, blank, message, CR LF) with one write and flushes it to disk. Does
// nothing when the log is absent; write and flush failures are ignored.
void logf(Context& ctx, std::string_view fmt, std::initializer_list<std::string_view> values = {});

// The log file in use (see initLog); before any was opened, installer.log in the install
// directory, worked out afresh.
std::string logPath(Context& ctx);

}  // namespace corvidel
