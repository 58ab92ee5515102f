// An in-memory System: a small file tree, an environment, recorded child processes whose results
// the test decides, and message boxes answered from a queue.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "system.h"

namespace corvidel::testing {

struct RunRecord {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  bool detached = false;
};

struct RunReply {
  uint32_t exitCode = 0;
  std::string output;
  std::optional<std::string> startError;  // the process could not be started
};

struct BoxRecord {
  std::optional<std::string> title;
  std::optional<std::string> text;
  unsigned type = 0;
};

class FakeSystem : public System {
 public:
  FakeSystem();

  // --- what the test sets up ---
  std::map<std::string, std::string> env;
  std::string temp = "C:\\Users\\ana\\AppData\\Local\\Temp";
  std::string cwd = "C:\\Users\\ana\\Downloads";
  std::optional<std::string> exe = "C:\\Users\\ana\\Downloads\\Corvidel_Setup.exe";
  LocalTime now{2026, 12, 15, 9, 5, 7};
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> dirs;
  std::set<std::string> readOnly;              // existing files that cannot be opened for writing
  std::set<std::string> failMkdir;             // folders that cannot be created
  std::set<std::string> failRead;              // files whose reading fails
  std::map<std::string, std::string> digests;  // content -> SHA-256 hex
  std::function<RunReply(const RunRecord&)> onRun;  // default: exit 0, no output
  std::function<std::optional<bool>(const std::string&)> existsHook;
  std::deque<int> answers;  // box results, in order; 1 (IDOK) when empty
  uint32_t pid = 4242;
  std::string serviceAccount;              // what serviceContext answers
  std::set<std::string> failRename;        // paths whose rename fails (every attempt)
  std::map<std::string, int> renameFailures;  // paths whose rename fails this many times
  std::vector<std::string> progress;       // every showProgress text, "" for a close
  std::vector<std::pair<std::string, std::string>> moves;  // renames, in order
  // Where a path is now, after the renames from number `since` on (open files follow theirs).
  std::string currentPath(std::string path, size_t since) const;
  // Case-insensitive equality as the system decides it; default: winpath::foldCase on both.
  std::function<bool(const std::string&, const std::string&)> foldEqualHook;

  // --- what the code under test did ---
  std::vector<RunRecord> runs;  // waited-for and detached, in order
  std::vector<BoxRecord> boxes;
  std::vector<std::string> trace;  // "box TITLE", "run PROGRAM", "spawn PROGRAM"
  int sleeps = 0;
  int syncs = 0;

  // Adds a file with its parent folders.
  void putFile(const std::string& path, const std::string& content);
  void putDir(const std::string& path);
  bool hasFile(const std::string& path) const { return files.count(path) != 0; }

  // The installer log's messages with their stamps checked and removed.
  std::vector<std::string> logMessages(const std::string& logPath) const;

  // --- System ---
  std::string getEnv(const std::string& name) override;
  std::vector<std::string> envNames() override;
  void unsetEnv(const std::string& name) override { env.erase(name); }
  std::string serviceContext() override { return serviceAccount; }
  std::string tempDir() override { return temp; }
  std::string currentDir() override { return cwd; }
  std::optional<std::string> executablePath() override { return exe; }
  LocalTime localTime() override { return now; }
  void sleepSeconds(int) override { ++sleeps; }
  uint32_t processId() override { return pid; }
  bool equalFoldCase(const std::string& a, const std::string& b) override;
  Error makeDirs(const std::string& path) override;
  bool exists(const std::string& path) override;
  Error openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) override;
  Error createFile(const std::string& path, unsigned mode,
                   std::unique_ptr<WritableFile>& out) override;
  Error openAppend(const std::string& path, unsigned mode,
                   std::unique_ptr<WritableFile>& out) override;
  Error removeFile(const std::string& path) override;
  Error createDir(const std::string& path) override;
  Error removeDir(const std::string& path) override;
  Error listDir(const std::string& path, std::vector<std::string>& names) override;
  Error rename(const std::string& from, const std::string& to) override;
  Error diskUsage(const std::string& path, uint64_t& bytes) override;
  Error sha256File(const std::string& path, std::string& hexDigest) override;
  Error runProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir, std::string& output, uint32_t& exitCode) override;
  Error startDetached(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir) override;
  int messageBox(const std::optional<std::string>& title, const std::optional<std::string>& text,
                 unsigned type) override;
  void showProgress(const std::string& text) override;

 private:
  Error openWritable(const std::string& path, bool truncate, std::unique_ptr<WritableFile>& out);
};

}  // namespace corvidel::testing
