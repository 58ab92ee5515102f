// The entry: the switches, dispatch between install and uninstall, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "context.h"

namespace corvidel {

// Exit codes.
constexpr int kExitDone = 0;         // installed, uninstalled (whatever the answer), help shown
constexpr int kExitFailed = 1;       // the install failed
constexpr int kExitBadSwitches = 2;  // an argument that is not a known switch
constexpr int kExitRefused = 3;      // a system account or service context

// What the command line asks for. Switches compare without regard to letter case and may come
// in any order; empty arguments are passed over.
struct Switches {
  bool uninstall = false;
  bool quiet = false;
  bool help = false;                 // "/?"
  std::vector<std::string> unknown;  // every other argument, as given
};

Switches parseSwitches(System& sys, const std::vector<std::string>& args);

// The switches and exit codes, as the help box shows them.
std::string usageText();

// args excludes the program's own path. Returns the process exit code.
int runMain(Context& ctx, const std::vector<std::string>& args);

}  // namespace corvidel
