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

void progress(Context& ctx, const std::string& text) {
  if (ctx.quiet) return;
  ctx.sys.showProgress(text);
  ctx.progressShown = true;
}

void endProgress(Context& ctx) {
  if (!ctx.progressShown) return;
  ctx.sys.showProgress("");
  ctx.progressShown = false;
}

void msgBox(Context& ctx, const std::string& title, const std::string& text) {
  if (ctx.quiet) return;
  endProgress(ctx);
  (void)ctx.sys.messageBox(boxText(title), boxText(text), kBoxInfo);
}

bool askYesNo(Context& ctx, const std::string& title, const std::string& text) {
  if (ctx.quiet) return true;
  endProgress(ctx);
  return ctx.sys.messageBox(boxText(title), boxText(text), kBoxQuestion) == kIdYes;
}

}  // namespace corvidel
