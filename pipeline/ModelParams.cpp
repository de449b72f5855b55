#include "pipeline/ModelParams.h"

#include <charconv>

#include "core/Exceptions.h"

namespace {

ModelParams fastPreset() {
  ModelParams p;
  p.eta = 0.8f;
  return p;
}

struct Preset {
  const char* name;
  ModelParams params;
};

const Preset kPresets[] = {{"default", ModelParams{}}, {"fast", fastPreset()}};

}  // namespace

ModelParams modelPreset(const std::string& name) {
  for (const Preset& preset : kPresets)
    if (name == preset.name) return preset.params;
  throw EInvalidArgument("unknown model preset \"" + name + "\": the known presets are " + modelPresetNames());
}

std::string modelPresetNames() {
  std::string names;
  for (const Preset& preset : kPresets) names += (names.empty() ? "" : ", ") + std::string(preset.name);
  return names;
}

std::string parameterText(float value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

std::string commandLineText(const ModelParams& p) {
  return parameterText(p.sigma) + " " + parameterText(p.alpha) + " " + parameterText(p.beta) + " " +
         parameterText(p.gamma) + " " + parameterText(p.eta) + " " + std::to_string(p.fpIters) + " " +
         std::to_string(p.linIters);
}
