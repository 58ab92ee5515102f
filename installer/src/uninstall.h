// The uninstall dialogue and sequence. Every step is best effort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context.h"

namespace corvidel {

// The PowerShell command that stops the application's running copies started from appDir.
std::string stopCommand(const std::string& appDir);
// The one-line cleanup script that waits for the uninstaller's process to end (at most ten
// minutes), then removes removedDir.
std::string cleanupScript(const std::string& removedDir, uint32_t uninstallerPid);

// "Corvidel.removido-<pid>-<n>": the name the install directory's content moves to.
std::string removedDirName(uint32_t pid, int n);

// Creates a new folder beside installDir (removedDir) and moves every member of installDir into
// it, then removes installDir when it is empty. A member that cannot be moved stays, with a
// warning. Fails only when no such folder could be created.
Error moveInstallAside(Context& ctx, const std::string& installDir, std::string& removedDir);

void uninstall(Context& ctx);

}  // namespace corvidel
