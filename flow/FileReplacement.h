// A new version of a file, written beside it and put in its place in one step (a rename), so that a failed,
// interrupted or killed write leaves any previous file of that name as it was.
#pragma once

#include <cstdio>
#include <string>

class FileReplacement {
public:
  // How the temporary file is kept until commit(). Unnamed: a file without a name where the filesystem allows it
  // (Linux's O_TMPFILE; otherwise a named one), so that even a killed process leaves nothing behind. Named: a
  // short hidden name in the target's folder, removed when the write fails and when the process ends by SIGINT or
  // SIGTERM (the signal then takes its previous course).
  enum class Temporary { Unnamed, Named };

  // Creates the temporary file in the folder of `target`, whose last path component names the file.
  explicit FileReplacement(const std::string& target, Temporary kind = Temporary::Unnamed);
  // Discards the temporary file unless it was committed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The stream to write, or null when the temporary file could not be created (error() tells why).
  std::FILE* file() const { return file_; }
  // The errno value of the failed creation or commit.
  int error() const { return error_; }
  // Flushes and closes the stream and gives the file the target's name, replacing any file of that name. False
  // (error() set) when a byte could not be written or the rename failed; the target is then left as it was.
  bool commit();

private:
  bool fail();

  int folder_ = -1;
  std::string base_;
  std::FILE* file_ = nullptr;
  bool named_ = false;
  std::string name_;
  int pending_ = -1;  // the slot of the name the signal handlers remove, -1 for none
  int error_ = 0;
};
