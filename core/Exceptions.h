// Exception classes of the host containers, files and numerics. Each writes its message line to the standard
// error stream (or, for the flow-file lines, to the stream named) when it is raised and carries no data; the
// command-line driver turns any of them into exit status 1.
#pragma once

#include <cstdio>
#include <new>
#include <string>

class EInvalidFileFormat {
public:
  explicit EInvalidFileFormat(const char* format);
};

class ETensorIncompatibleSize {
public:
  ETensorIncompatibleSize(int matrixX, int tensorX, int matrixY, int tensorY);
};

class EFilterIncompatibleSize {
public:
  EFilterIncompatibleSize(long long initialSize, long long resultingSize);
};

class EFilterNotAvailable {
public:
  explicit EFilterNotAvailable(int maskSize);
};

class EIncompatibleMatrices {
public:
  EIncompatibleMatrices(int columns1, int rows1, int columns2, int rows2);
};

class ENonquadraticMatrix {
public:
  ENonquadraticMatrix(int columns, int rows);
};

// A file that could not be opened. The line ("File not found: name", "Could not open name") is written to
// `stream` exactly as given.
class EFileNotOpened {
public:
  EFileNotOpened(std::FILE* stream, const std::string& line);
};

// A file whose content cannot be what it claims (truncated header, impossible sizes).
class EInvalidFileContent {
public:
  EInvalidFileContent(const std::string& filename, const std::string& reason);
};

// An argument outside what an operation accepts (mismatched sizes, non-positive widths, ...).
class EInvalidArgument {
public:
  explicit EInvalidArgument(const std::string& reason);
};

// Memory that a step needs and cannot have: a failed allocation, or a size refused before allocating.
class EOutOfMemory {
public:
  explicit EOutOfMemory(const std::string& reason);
};

// Runs `step`, turning a failed allocation inside it into EOutOfMemory: "out of memory while <what>".
template <class F>
void reportingAllocation(const std::string& what, F&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("out of memory while " + what);
  }
}

// A numerical operation that cannot produce a valid result (singular or indefinite matrix, no convergence).
class ENumericalFailure {
public:
  explicit ENumericalFailure(const std::string& reason);
};
