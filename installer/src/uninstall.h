// The uninstall dialogue and sequence. Every step is best effort.
#pragma once

#include <cstdint>
#include <string>

#include "context.h"

namespace corvidel {

// The PowerShell command that stops the application's running copies started from appDir.
std::string stopCommand(const std::string& appDir);
// The one-line cleanup script that waits for the uninstaller's process to end (at most ten
// minutes), then removes installDir and itself.
std::string cleanupScript(const std::string& installDir, uint32_t uninstallerPid);

void uninstall(Context& ctx);

}  // namespace corvidel
