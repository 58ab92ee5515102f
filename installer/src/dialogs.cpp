#include "dialogs.h"

#include <optional>

namespace corvidel {
namespace {

// A text that holds a NUL cannot be handed over; the box then gets a null pointer.
std::optional<std::string> boxText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

}  // namespace

void msgBox(Context& ctx, const std::string& title, const std::string& text) {
  if (ctx.quiet) return;
  (void)ctx.sys.messageBox(boxText(title), boxText(text), kBoxInfo);
}

bool askYesNo(Context& ctx, const std::string& title, const std::string& text) {
  if (ctx.quiet) return true;
  return ctx.sys.messageBox(boxText(title), boxText(text), kBoxQuestion) == kIdYes;
}

}  // namespace corvidel
