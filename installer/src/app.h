// The entry: dispatch between install and uninstall, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace corvidel {

// args excludes the program's own path. "/uninstall" as the first argument uninstalls, anything
// else installs; "/quiet" in any position shows no box. Both compare without regard to letter
// case. Returns the process exit code.
int runMain(Context& ctx, const std::vector<std::string>& args);

}  // namespace corvidel
