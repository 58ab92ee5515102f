// What every installer operation carries: the system seam and the process-wide installer log.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "system.h"

namespace corvidel {

struct Context {
  explicit Context(System& s) : sys(s) {}
  System& sys;
  std::unique_ptr<WritableFile> log;  // absent until initLog opens installer.log
  std::string logFile;                // the file initLog opened (or meant to open)
  bool quiet = false;                 // no message boxes; a question is taken as Yes
  bool progressShown = false;         // the progress window is up
};

}  // namespace corvidel
