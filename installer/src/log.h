// The installer log: installer.log in the install directory, one time-stamped line per entry.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "context.h"

namespace corvidel {

// "YYYY-MM-DD hh:mm:ss" (19 characters).
std::string formatStamp(const LocalTime& t);

// Creates the folder (failures ignored) and opens its installer.log for appending. When the file
// does not open the log stays absent; nothing is reported.
void initLog(Context& ctx, const std::string& folder);

// Appends one line (stamp, blank, message, CR LF) with one write and flushes it to disk. Does
// nothing when the log is absent; write and flush failures are ignored.
void logf(Context& ctx, std::string_view fmt, std::initializer_list<std::string_view> values = {});

// installer.log in the install directory, worked out afresh.
std::string logPath(Context& ctx);

}  // namespace corvidel
