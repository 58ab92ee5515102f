// The install sequence and the install directory.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace corvidel {

// LOCALAPPDATA (or the temporary folder when it is unset or empty) joined with Programs\Corvidel.
std::string getInstallDir(System& sys);

Error install(Context& ctx);

}  // namespace corvidel
