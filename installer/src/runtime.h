// The private Python runtime: obtained, verified, installed silently into the runtime folder.
#pragma once

#include <string>

#include "context.h"

namespace corvidel {

// The runtime installer's file name in the temporary folder.
constexpr const char* kRuntimeInstallerName = "quelvar-python-3.13.7-amd64.exe";

// The Windows Installer code for "done, restart needed": a success.
constexpr uint32_t kExitRestartRequired = 3010;

// Where the runtime installer is downloaded from and the SHA-256 it must have (build settings).
struct RuntimeSource {
  std::string url;
  std::string sha256;  // hex, either case
};

// The build's settings.
RuntimeSource defaultRuntimeSource();

// The PowerShell command that downloads url into outFile, a literal path, through the system's
// proxy with the user's default credentials; it prints "Proxy em uso: <address>" when a proxy
// serves the address.
std::string downloadCommand(const std::string& url, const std::string& outFile);

// Ends with python.exe and pythonw.exe both in runtimeDir, or an error.
Error installPrivatePython(Context& ctx, const std::string& runtimeDir);
Error installPrivatePython(Context& ctx, const std::string& runtimeDir, const RuntimeSource& src);

}  // namespace corvidel
