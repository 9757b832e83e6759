/*
 * Wraps POSIX file calls and C stdio for the rest of the program. The path helpers report failure
 * through their bool result, while the text file methods throw EInOutError built from errno. A
 * text file goes through Rewrite, then any mix of WriteLine and Write, then Close, which reports a
 * failed final flush; the destructor closes too but drops that result. The program folder is
 * shared state behind a mutex.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace plat {
namespace {

std::mutex gFolderLock;
std::string gProgramFolder;

std::string SystemError(int code) { return std::strerror(code); }

}  // namespace

EInOutError::EInOutError(int code, const std::string& what)
    : std::runtime_error(what + " (" + SystemError(code) + ", code " + std::to_string(code) + ")"),
      FCode(code) {}

std::string ProgramFolder() {
  std::lock_guard<std::mutex> g(gFolderLock);
  if (gProgramFolder.empty()) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string exe = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("./x");
    // Keeps the slash: "/opt/app/x" gives "/opt/app/", and the "./x" fallback gives "./".
    gProgramFolder = exe.substr(0, exe.rfind('/') + 1);
  }
  return gProgramFolder;
}

void SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(gFolderLock);
  // An empty folder clears the cached value, so the next ProgramFolder call asks the system again.
  gProgramFolder = folder;
  if (!gProgramFolder.empty() && gProgramFolder.back() != '/') gProgramFolder += '/';
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool ForceDirectories(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || DirectoryExists(p)) return !p.empty();
  size_t slash = p.rfind('/');
  // Parents come first: for "a/b/c" the calls go down to "a", then create "a", "a/b" and "a/b/c".
  // A slash at position 0 ends the recursion, since the root needs no creating.
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(p.substr(0, slash)))
    return false;
  // The second test accepts a folder that someone else made since the check above.
  return CreateDir(p) || DirectoryExists(p);
}

bool CopyFileNoOverwrite(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes the existence test and the creation one step, so the unlink below can only follow
  // a file created here.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take only part of the block; off marks where the next one resumes.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some write errors surface only at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

TTextFile::~TTextFile() {
  if (FFile) std::fclose(FFile);
}

void TTextFile::Rewrite(const std::string& path) {
  if (FFile) Close();
  FFile = std::fopen(path.c_str(), "wbe");
  if (!FFile) throw EInOutError(errno, "Cannot create file \"" + path + "\"");
  // The buffer must be set before the first output on the stream.
  std::setvbuf(FFile, nullptr, _IOFBF, 1 << 16);
}

void TTextFile::WriteLine(const std::string& text) {
  if (!FFile) throw EInOutError(EBADF, "File not open");
  if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), FFile) != text.size()) ||
      std::fwrite("\r\n", 1, 2, FFile) != 2)
    throw EInOutError(errno ? errno : EIO, "Cannot write file");
}

void TTextFile::Write(std::string_view bytes) {
  // Also raises when no file is open, before fileno needs the stream.
  Flush();
  const int fd = ::fileno(FFile);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EInOutError(n < 0 ? errno : EIO, "Cannot write file");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TTextFile::Flush() {
  if (!FFile) throw EInOutError(EBADF, "File not open");
  if (std::fflush(FFile) != 0) throw EInOutError(errno ? errno : EIO, "Cannot flush file");
}

void TTextFile::Close() {
  if (!FFile) return;
  std::FILE* f = FFile;
  // Cleared first because fclose ends the stream even when it fails; the destructor must not close
  // it again.
  FFile = nullptr;
  if (std::fclose(f) != 0) throw EInOutError(errno ? errno : EIO, "Cannot close file");
}

}  // namespace plat
