/*
 * Turns the arguments of each exception into one line of text and prints it from the constructor.
 * Constructing an object is therefore what prints, whether or not it is thrown, and copying or
 * rethrowing it prints nothing more.
 */
#include "core/Exceptions.h"

namespace {
// Writes the text verbatim, so a percent sign in a file name is harmless, and flushes so that the
// line is out before the program goes on to exit.
void report(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
void report(const std::string& line) { report(stderr, line); }
std::string str(long long v) { return std::to_string(v); }
}  // namespace

EInvalidFileFormat::EInvalidFileFormat(const char* format) {
  report(std::string("Exception EInvalidFileFormat: File is not in ") + format + " format");
}

// The arguments come in pairs per axis: (640, 320, 480, 240) prints "x = 640:320, y = 480:240".
ETensorIncompatibleSize::ETensorIncompatibleSize(int matrixX, int tensorX, int matrixY, int tensorY) {
  report("Exception ETensorIncompatibleSize: x = " + str(matrixX) + ":" + str(tensorX) + ", y = " + str(matrixY) + ":" +
         str(tensorY));
}

EFilterIncompatibleSize::EFilterIncompatibleSize(long long initialSize, long long resultingSize) {
  report("Exception EFilterIncompatibleSize: Initial container size: " + str(initialSize) +
         "  Resulting container size: " + str(resultingSize));
}

EFilterNotAvailable::EFilterNotAvailable(int maskSize) {
  report("Exception EFilterNotAvailable: Mask size: " + str(maskSize));
}

EIncompatibleMatrices::EIncompatibleMatrices(int columns1, int rows1, int columns2, int rows2) {
  report("Exception EIncompatibleMatrices: M1 = " + str(columns1) + "x" + str(rows1) + "  M2 = " + str(columns2) + "x" +
         str(rows2));
}

ENonquadraticMatrix::ENonquadraticMatrix(int columns, int rows) {
  report("Exception ENonquadarticMatrix: M = " + str(columns) + "x" + str(rows));
}

// Adds no "Exception" prefix, so the caller supplies the whole text, without a final newline.
EFileNotOpened::EFileNotOpened(std::FILE* stream, const std::string& line) { report(stream, line); }

EInvalidFileContent::EInvalidFileContent(const std::string& filename, const std::string& reason) {
  report("Exception EInvalidFileContent: " + filename + ": " + reason);
}

// For CMatrix sizes -1 and 4, checkedCount makes this end in "CMatrix sizes must not be negative,
// not -1 x 4".
EInvalidArgument::EInvalidArgument(const std::string& reason) { report("Exception EInvalidArgument: " + reason); }

EOutOfMemory::EOutOfMemory(const std::string& reason) { report("Exception EOutOfMemory: " + reason); }

ENumericalFailure::ENumericalFailure(const std::string& reason) { report("Exception ENumericalFailure: " + reason); }
