#include "fake_system.h"

#include <cstring>

#include "winpath.h"

namespace corvidel::testing {
namespace {

std::string parentOf(const std::string& path) {
  size_t sep = path.find_last_of('\\');
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

class FakeWriter : public WritableFile {
 public:
  FakeWriter(FakeSystem& sys, std::string path)
      : sys_(sys), path_(std::move(path)), seen_(sys.moves.size()) {}
  Error write(const void* data, size_t n) override {
    if (closed_) return Error::make("gravar " + path_ + ": arquivo fechado");
    path_ = sys_.currentPath(path_, seen_);  // an open file follows its renames
    seen_ = sys_.moves.size();
    sys_.files[path_].append(static_cast<const char*>(data), n);
    return {};
  }
  Error sync() override {
    ++sys_.syncs;
    return {};
  }
  Error close() override {
    if (closed_) return Error::make("fechar " + path_ + ": arquivo já fechado");
    closed_ = true;
    return {};
  }

 private:
  FakeSystem& sys_;
  std::string path_;
  size_t seen_;
  bool closed_ = false;
};

class FakeReader : public ReadableFile {
 public:
  FakeReader(std::string content, bool fail) : content_(std::move(content)), fail_(fail) {}
  Error read(void* buf, size_t n, size_t& got) override {
    got = 0;
    if (fail_) return Error::make("ler: erro de E/S");
    got = std::min(n, content_.size() - pos_);
    std::memcpy(buf, content_.data() + pos_, got);
    pos_ += got;
    return {};
  }
  Error close() override { return {}; }

 private:
  std::string content_;
  size_t pos_ = 0;
  bool fail_;
};

}  // namespace

FakeSystem::FakeSystem() {
  env["LOCALAPPDATA"] = "C:\\Users\\ana\\AppData\\Local";
  env["USERPROFILE"] = "C:\\Users\\ana";
  env["SystemRoot"] = "C:\\Windows";
  env["PATH"] = "C:\\Windows\\System32;C:\\Windows";
  putDir(temp);
  putDir(cwd);
  putDir("C:\\Users\\ana\\Desktop");
  putFile(*exe, "MZ setup program bytes");
}

void FakeSystem::putDir(const std::string& path) {
  std::string p = winpath::clean(path);
  while (!p.empty() && p.size() > 2) {
    dirs.insert(p);
    p = parentOf(p);
  }
}

void FakeSystem::putFile(const std::string& path, const std::string& content) {
  putDir(parentOf(path));
  files[path] = content;
}

std::vector<std::string> FakeSystem::logMessages(const std::string& logPath) const {
  std::vector<std::string> out;
  auto it = files.find(logPath);
  if (it == files.end()) return out;
  // "YYYY-MM-DD hh:mm:ss " with digits where the pattern has 'd'.
  auto stamped = [](const std::string& line) {
    static const char pattern[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < 20) return false;
    for (size_t i = 0; i < 20; ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
    }
    return true;
  };
  const std::string& text = it->second;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (stamped(line)) {
      out.push_back(line.substr(20));
    } else if (!out.empty()) {
      out.back() += "\r\n" + line;  // continuation of a multi-line entry
    } else {
      out.push_back("<no stamp> " + line);
    }
  }
  return out;
}

std::string FakeSystem::getEnv(const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::vector<std::string> FakeSystem::envNames() {
  std::vector<std::string> names;
  for (const auto& [k, v] : env) names.push_back(k);
  return names;
}

bool FakeSystem::equalFoldCase(const std::string& a, const std::string& b) {
  if (foldEqualHook) return foldEqualHook(a, b);
  return winpath::foldCase(a) == winpath::foldCase(b);
}

Error FakeSystem::makeDirs(const std::string& raw) {
  std::string path = winpath::clean(raw);
  std::vector<std::string> chain;
  for (std::string p = path; !p.empty() && p.size() > 2; p = parentOf(p)) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (files.count(*it)) return Error::make("criar pasta " + *it + ": o arquivo já existe.");
    if (dirs.count(*it)) continue;
    if (failMkdir.count(*it)) return Error::make("criar pasta " + *it + ": Acesso negado.");
    dirs.insert(*it);
  }
  return {};
}

bool FakeSystem::exists(const std::string& path) {
  if (existsHook) {
    if (auto v = existsHook(path)) return *v;
  }
  return files.count(path) != 0 || dirs.count(path) != 0;
}

Error FakeSystem::openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) {
  auto it = files.find(path);
  if (it == files.end())
    return Error::make("abrir " + path + ": O sistema não pode encontrar o arquivo especificado.");
  out = std::make_unique<FakeReader>(it->second, failRead.count(path) != 0);
  return {};
}

Error FakeSystem::openWritable(const std::string& path, bool truncate,
                               std::unique_ptr<WritableFile>& out) {
  if (!dirs.count(parentOf(path)))
    return Error::make("criar " + path + ": O sistema não pode encontrar o caminho especificado.");
  if (dirs.count(path) || readOnly.count(path) || failMkdir.count(parentOf(path)))
    return Error::make("criar " + path + ": Acesso negado.");
  if (truncate || !files.count(path)) files[path] = "";
  out = std::make_unique<FakeWriter>(*this, path);
  return {};
}

Error FakeSystem::createFile(const std::string& path, unsigned,
                             std::unique_ptr<WritableFile>& out) {
  return openWritable(path, true, out);
}

Error FakeSystem::openAppend(const std::string& path, unsigned,
                             std::unique_ptr<WritableFile>& out) {
  return openWritable(path, false, out);
}

Error FakeSystem::removeFile(const std::string& path) {
  if (!files.erase(path))
    return Error::make("apagar " + path + ": O sistema não pode encontrar o arquivo especificado.");
  return {};
}

namespace {

bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '\\';
}

}  // namespace

Error FakeSystem::createDir(const std::string& raw) {
  std::string path = winpath::clean(raw);
  if (files.count(path) || dirs.count(path))
    return Error::make("criar pasta " + path + ": Não é possível criar um arquivo já existente.");
  if (!dirs.count(parentOf(path)))
    return Error::make("criar pasta " + path + ": O sistema não pode encontrar o caminho especificado.");
  if (failMkdir.count(path)) return Error::make("criar pasta " + path + ": Acesso negado.");
  dirs.insert(path);
  return {};
}

Error FakeSystem::removeDir(const std::string& path) {
  if (!dirs.count(path)) return Error::make("apagar pasta " + path + ": não encontrada.");
  for (const auto& [f, c] : files)
    if (under(f, path)) return Error::make("apagar pasta " + path + ": A pasta não está vazia.");
  for (const auto& d : dirs)
    if (under(d, path)) return Error::make("apagar pasta " + path + ": A pasta não está vazia.");
  dirs.erase(path);
  return {};
}

Error FakeSystem::listDir(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (!dirs.count(path))
    return Error::make("listar " + path + ": O sistema não pode encontrar o caminho especificado.");
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!under(p, path)) return;
    std::string rest = p.substr(path.size() + 1);
    seen.insert(rest.substr(0, rest.find('\\')));
  };
  for (const auto& [f, c] : files) add(f);
  for (const auto& d : dirs) add(d);
  names.assign(seen.begin(), seen.end());
  return {};
}

std::string FakeSystem::currentPath(std::string path, size_t since) const {
  for (size_t i = since; i < moves.size(); ++i) {
    const auto& [from, to] = moves[i];
    if (path == from || under(path, from)) path = to + path.substr(from.size());
  }
  return path;
}

Error FakeSystem::rename(const std::string& from, const std::string& to) {
  trace.push_back("rename " + from);
  if (failRename.count(from)) return Error::make("mover " + from + ": Acesso negado.");
  if (auto it = renameFailures.find(from); it != renameFailures.end() && it->second > 0) {
    --it->second;
    return Error::make("mover " + from + ": O arquivo já está sendo usado por outro processo.");
  }
  if (exists(to) || !dirs.count(parentOf(to)))
    return Error::make("mover " + from + ": destino inválido " + to);
  if (files.count(from)) {
    files[to] = files[from];
    files.erase(from);
    moves.emplace_back(from, to);
    return {};
  }
  if (!dirs.count(from)) return Error::make("mover " + from + ": não encontrado.");
  std::map<std::string, std::string> movedFiles;
  for (auto it = files.begin(); it != files.end();) {
    if (under(it->first, from)) {
      movedFiles[to + it->first.substr(from.size())] = it->second;
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  files.insert(movedFiles.begin(), movedFiles.end());
  std::set<std::string> movedDirs = {to};
  for (auto it = dirs.begin(); it != dirs.end();) {
    if (*it == from || under(*it, from)) {
      if (*it != from) movedDirs.insert(to + it->substr(from.size()));
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
  dirs.insert(movedDirs.begin(), movedDirs.end());
  moves.emplace_back(from, to);
  return {};
}

Error FakeSystem::diskUsage(const std::string& path, uint64_t& bytes) {
  bytes = 0;
  if (!dirs.count(path)) return Error::make("listar " + path + ": não encontrada.");
  for (const auto& [f, c] : files)
    if (under(f, path)) bytes += c.size();
  return {};
}

void FakeSystem::showProgress(const std::string& text) { progress.push_back(text); }

Error FakeSystem::sha256File(const std::string& path, std::string& hexDigest) {
  auto it = files.find(path);
  if (it == files.end() || failRead.count(path))
    return Error::make("abrir " + path + ": O sistema não pode encontrar o arquivo especificado.");
  auto d = digests.find(it->second);
  hexDigest = d == digests.end() ? std::string(64, '0') : d->second;
  return {};
}

Error FakeSystem::runProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, std::string& output,
                             uint32_t& exitCode) {
  RunRecord rec{program, args, workDir, false};
  runs.push_back(rec);
  trace.push_back("run " + program);
  RunReply reply = onRun ? onRun(rec) : RunReply{};
  output = reply.output;
  exitCode = reply.exitCode;
  if (reply.startError) return Error::make(*reply.startError);
  return {};
}

Error FakeSystem::startDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir) {
  RunRecord rec{program, args, workDir, true};
  runs.push_back(rec);
  trace.push_back("spawn " + program);
  RunReply reply = onRun ? onRun(rec) : RunReply{};
  if (reply.startError) return Error::make(*reply.startError);
  return {};
}

int FakeSystem::messageBox(const std::optional<std::string>& title,
                           const std::optional<std::string>& text, unsigned type) {
  boxes.push_back({title, text, type});
  trace.push_back("box " + title.value_or("<null>"));
  if (answers.empty()) return 1;
  int a = answers.front();
  answers.pop_front();
  return a;
}

}  // namespace corvidel::testing
