// The install sequence and the install directory.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace corvidel {

// LOCALAPPDATA (or the temporary folder when it is unset or empty) joined with Programs\Corvidel.
std::string getInstallDir(System& sys);

// The variable that names a folder (or share) of wheels: pip then installs from it alone.
constexpr const char* kWheelsVariable = "CORVIDEL_WHEELS";

// The interpreter's arguments with -I (isolated: no PYTHON* variables, no user site, no script
// or current folder on the import path) in front.
std::vector<std::string> isolatedPython(std::vector<std::string> args);
// "-I -m pip install --isolated --disable-pip-version-check", the wheel folder's
// "--no-index --find-links <folder>" when one is given, then `rest`.
std::vector<std::string> pipInstall(const std::string& wheels, std::vector<std::string> rest);

// Removes every PYTHON* and PIP_* variable from the process environment (so from every child),
// one log line per name.
void dropPythonVariables(Context& ctx);

Error install(Context& ctx);

}  // namespace corvidel
