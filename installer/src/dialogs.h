// Information and yes/no message boxes.
#pragma once

#include <string>

#include "context.h"

namespace corvidel {

constexpr unsigned kBoxInfo = 64;      // MB_OK | MB_ICONINFORMATION
constexpr unsigned kBoxQuestion = 36;  // MB_YESNO | MB_ICONQUESTION
constexpr int kIdYes = 6;

// Shows an information box and returns when the user has closed it; nothing in quiet mode.
void msgBox(Context& ctx, const std::string& title, const std::string& text);

// Shows the progress window with the text (interactive runs only); msgBox and askYesNo close it.
void progress(Context& ctx, const std::string& text);
// Closes the progress window when it is up.
void endProgress(Context& ctx);

// Shows a question box; yes only when the user chose Yes. Quiet mode answers yes unasked.
bool askYesNo(Context& ctx, const std::string& title, const std::string& text);

}  // namespace corvidel
