/*
 * Reads and writes optical flow by handing the path to the Middlebury or the KITTI functions,
 * picked from the extension alone; the content of the file plays no part in the choice. The
 * reader, the writer and the name test share one classification, so a name that passes the test is
 * never refused for its extension.
 */
#include "io/FlowFiles.h"

#include "core/Exceptions.h"
#include "flow/FlowFile.h"
#include "io/KittiFlow.h"

namespace {

enum class Kind { Middlebury, Kitti, Unknown };

Kind kindOf(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: "runs.v2/flow" has no extension and is
  // Unknown. The comparison below is case-sensitive, so ".PNG" is Unknown as well.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Kind::Unknown;
  const std::string ext = path.substr(dot);
  return ext == ".flo" ? Kind::Middlebury : ext == ".png" ? Kind::Kitti : Kind::Unknown;
}

[[noreturn]] void refuse(const std::string& path) {
  throw EInvalidArgument(path + ": a flow file name ends in .flo (Middlebury) or .png (KITTI)");
}

}  // namespace

namespace COpticFlow {

bool isFlowFileName(const std::string& path) { return kindOf(path) != Kind::Unknown; }

void readFlowFile(const std::string& path, CTensor<float>& flow) {
  switch (kindOf(path)) {
    case Kind::Middlebury:
      return readMiddlebury(path.c_str(), flow);
    case Kind::Kitti:
      return readKitti(path, flow);
    case Kind::Unknown:
      break;
  }
  refuse(path);
}

void writeFlowFile(const std::string& path, CTensor<float>& flow) {
  switch (kindOf(path)) {
    case Kind::Middlebury:
      return writeMiddlebury(flow, path.c_str());
    case Kind::Kitti:
      return writeKitti(path, flow);
    case Kind::Unknown:
      break;
  }
  refuse(path);
}

}  // namespace COpticFlow
