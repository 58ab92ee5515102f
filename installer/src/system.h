// The seam between the setup program and the operating system. Everything that touches the
// machine goes through System; the sequences above it are plain code that the host tests drive
// with a fake. Paths and texts are UTF-8; the Windows implementation converts at the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace corvidel {

// A file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes; got == 0 means the end of the file.
  virtual Error read(void* buf, size_t n, size_t& got) = 0;
  virtual Error close() = 0;
};

// A file opened for writing (a created or emptied file, or the log opened for appending).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error write(const void* data, size_t n) = 0;
  // Pushes the file's buffers to disk.
  virtual Error sync() = 0;
  virtual Error close() = 0;
};

struct LocalTime {
  int year, month, day, hour, minute, second;
};

class System {
 public:
  virtual ~System() = default;

  // The value of an environment variable; empty when unset.
  virtual std::string getEnv(const std::string& name) = 0;
  // The names of every variable of this process's environment.
  virtual std::vector<std::string> envNames() = 0;
  // Removes the variable from this process's environment (and so from every child's).
  virtual void unsetEnv(const std::string& name) = 0;
  // Empty in an ordinary user's session; otherwise the account or context the process runs in
  // ("SYSTEM", "LOCAL SERVICE", "NETWORK SERVICE", "serviço"), where a per-user install has no user.
  virtual std::string serviceContext() = 0;
  // The user's temporary folder, as the system reports it.
  virtual std::string tempDir() = 0;
  // The current working folder.
  virtual std::string currentDir() = 0;
  // The path of the running executable, or nothing when the system cannot tell.
  virtual std::optional<std::string> executablePath() = 0;
  virtual LocalTime localTime() = 0;
  virtual void sleepSeconds(int seconds) = 0;
  // The id of the running process.
  virtual uint32_t processId() = 0;
  // True when both texts are equal with letter case ignored by the system's own rules (on
  // Windows the ordinal comparison that ignores case, as the file system compares names).
  virtual bool equalFoldCase(const std::string& a, const std::string& b) = 0;

  // Creates the folder with every missing parent; an existing folder is no error.
  virtual Error makeDirs(const std::string& path) = 0;
  // True when a file-information query on the path succeeds.
  virtual bool exists(const std::string& path) = 0;
  virtual Error openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) = 0;
  // Creates the file, or empties it when it exists, for reading and writing. `mode` decides
  // only whether a new file is writable (0644 and 0666 both give an ordinary writable file).
  virtual Error createFile(const std::string& path, unsigned mode,
                           std::unique_ptr<WritableFile>& out) = 0;
  // Opens the file for appending, creating it when missing.
  virtual Error openAppend(const std::string& path, unsigned mode,
                           std::unique_ptr<WritableFile>& out) = 0;
  virtual Error removeFile(const std::string& path) = 0;
  // Creates exactly this folder; fails when anything already stands at the path.
  virtual Error createDir(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Error removeDir(const std::string& path) = 0;
  // The names of the folder's members ("." and ".." excluded).
  virtual Error listDir(const std::string& path, std::vector<std::string>& names) = 0;
  // Renames a file or folder on the same volume; never copies, never replaces.
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  // The total size in bytes of the files below the folder.
  virtual Error diskUsage(const std::string& path, uint64_t& bytes) = 0;
  // The SHA-256 digest of the file's content, in lower-case hex.
  virtual Error sha256File(const std::string& path, std::string& hexDigest) = 0;

  // Runs the program with a hidden window, its standard output and error on one pipe collected
  // into `output` in write order, standard input the null device, and waits for it without a
  // time limit. An empty workDir keeps the current folder. The error covers only a start that
  // failed or output that could not be read; the exit code is left to the caller.
  virtual Error runProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, std::string& output,
                           uint32_t& exitCode) = 0;
  // Starts the program with a hidden window and the null device as its standard streams,
  // without waiting. An empty workDir keeps the current folder.
  virtual Error startDetached(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir) = 0;

  // MessageBoxW without owner window; a missing text or title passes a null pointer.
  // Returns the box's result (0 when it could not be shown).
  virtual int messageBox(const std::optional<std::string>& title,
                         const std::optional<std::string>& text, unsigned type) = 0;
  // A small window that says what the program is doing, with `text` as its line; an empty text
  // closes it. It never takes input and never blocks the caller.
  virtual void showProgress(const std::string& text) = 0;
};

}  // namespace corvidel
