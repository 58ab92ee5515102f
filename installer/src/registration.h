// Desktop shortcut, startup value and uninstall key; the self-copy's file copy and path compare.
#pragma once

#include <string>

#include "context.h"

namespace corvidel {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvidel";
constexpr const char* kRunValue = "Corvidel";

// SystemRoot\System32\reg.exe (never looked up on the search path).
std::string regPath(Context& ctx);
// USERPROFILE\Desktop\CORVIDEL.lnk
std::string shortcutPath(Context& ctx);

// The PowerShell command that creates the shortcut.
std::string shortcutCommand(const std::string& lnk, const std::string& target,
                            const std::string& script, const std::string& workDir);
// The startup value's data: the interpreter quoted, -E (PYTHON* variables of the machine are
// ignored), the script quoted, then the quiet-start option.
std::string startupCommand(const std::string& interpreter, const std::string& script);

Error createDesktopShortcut(Context& ctx, const std::string& interpreter, const std::string& script,
                            const std::string& workDir);
Error registerStartup(Context& ctx, const std::string& interpreter, const std::string& script);
Error registerUninstall(Context& ctx, const std::string& installDir);

Error copyFile(System& sys, const std::string& from, const std::string& to);
// Both paths made absolute against the current folder and cleaned, then compared with the
// system's own case-insensitive rules.
bool samePath(System& sys, const std::string& a, const std::string& b);

}  // namespace corvidel
