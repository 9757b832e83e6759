// Files and folders: the program folder, folder creation, existence tests,
// copying without overwrite, and text files written line by line.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plat {

// An I/O error that carries the operating system's error code.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(int code, const std::string& what);
  int ErrorCode() const { return FCode; }

 private:
  int FCode;
};

// The folder of the running executable, with a trailing '/'.
std::string ProgramFolder();
// Lets in-process tests put the program's files into a folder of their own.
void SetProgramFolder(const std::string& folder);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates one folder; false when it cannot be made (or exists already).
bool CreateDir(const std::string& path);
// Creates the folder and every missing folder above it; false on failure.
bool ForceDirectories(const std::string& path);
// Copies src to dst unless dst exists; false when nothing was copied.
bool CopyFileNoOverwrite(const std::string& src, const std::string& dst);

// A text file opened for writing: created, or emptied when it exists.
// Lines end with CR LF. Every failure raises EInOutError.
class TTextFile {
 public:
  TTextFile() = default;
  ~TTextFile();
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;

  void Rewrite(const std::string& path);
  void WriteLine(const std::string& text);
  // Writes bytes as they are (lines already ended) straight to the file,
  // after what is buffered: a large piece costs one system call, not one
  // per buffer-full.
  void Write(std::string_view bytes);
  void Flush();
  void Close();
  bool IsOpen() const { return FFile != nullptr; }

 private:
  std::FILE* FFile = nullptr;
};

}  // namespace plat
