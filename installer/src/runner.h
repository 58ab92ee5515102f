// The command runner: child processes with a hidden window, waited for and logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"

namespace corvidel {

// One argument quoted by the rules that the Windows C runtime undoes.
std::string quoteArg(std::string_view arg);

// The command line for CreateProcessW: the program (enclosed in double quotes when it holds a
// blank or a tab, or is empty) followed by the quoted arguments, one blank between them.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// Where a program named without a folder is found: the first absolute folder listed in pathVar
// (separated by ';') that holds it as a file; ".exe" is tried after the bare name when it has no
// extension. Relative entries, and so the current folder, are never searched. A program named
// with a folder is returned as it stands.
std::optional<std::string> lookPath(const std::string& program, const std::string& pathVar,
                                    const std::function<bool(const std::string&)>& isFile);

// "exit status N": decimal below 65536, lower-case hex with 0x above.
std::string exitStatusText(uint32_t code);

// White space removed at both ends.
std::string_view trimSpace(std::string_view s);

// Runs the program to its end and logs EXEC, OUTPUT (when it wrote anything) and ERRO EXEC (on
// failure). Fails when the child cannot be started, exits non-zero or its output is unreadable.
// An empty workDir keeps the current folder.
Error runLogged(Context& ctx, const std::string& program, const std::vector<std::string>& args,
                const std::string& workDir = "");

// As runLogged, but the exit code is handed back and left to the caller: the error (logged as
// ERRO EXEC) covers only a start that failed or output that could not be read.
Error runLoggedCode(Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const std::string& workDir, uint32_t& exitCode);

// SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe when it exists, else the bare name.
std::string powershellPath(Context& ctx);

// A text as the body of a PowerShell single-quoted string: every character that PowerShell takes
// for a single quote (' and U+2018 to U+201B) is doubled.
std::string psQuote(std::string_view s);

// The value of PowerShell's -EncodedCommand for a script: its UTF-16LE bytes in base64. A script
// given this way is not subject to the execution policy (a Group Policy "AllSigned" included).
std::string psEncodedCommand(std::string_view utf8Script);

// A text as a literal inside a PowerShell wildcard pattern (-like): backtick before each of
// * ? [ ] and the backtick itself.
std::string psWildcardEscape(std::string_view s);

}  // namespace corvidel
