// The uninstall dialogue and sequence. Every step is best effort.
#pragma once

#include <string>

#include "context.h"

namespace corvidel {

// The PowerShell command that stops the application's running copies started from appDir.
std::string stopCommand(const std::string& appDir);
// The one-line cleanup script that removes installDir and then itself.
std::string cleanupScript(const std::string& installDir);

void uninstall(Context& ctx);

}  // namespace corvidel
