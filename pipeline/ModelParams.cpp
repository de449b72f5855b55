/*
 * Converts model parameters between text and values and decides which values are acceptable. The
 * readers and the rule checks report a refusal as a message, with an empty string meaning
 * accepted; an unknown preset name throws instead. Reading only establishes that a text is a
 * finite number or an int, so a filled record still has to go through one of the two rule checks.
 */
#include "pipeline/ModelParams.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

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

// Lookup and the printed list both walk this table, so a new row is accepted and listed at once;
// the default has to stay first.
const Preset kPresets[] = {{"default", ModelParams{}}, {"fast", fastPreset()}};

// The text after a number: blanks only.
bool onlyBlanks(const char* end) {
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  return *end == '\0';
}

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
  // to_chars writes no terminating zero, so the length comes from the end pointer.
  return std::string(text, end.ptr);
}

std::string commandLineText(const ModelParams& p) {
  return parameterText(p.sigma) + " " + parameterText(p.alpha) + " " + parameterText(p.beta) + " " +
         parameterText(p.gamma) + " " + parameterText(p.eta) + " " + std::to_string(p.fpIters) + " " +
         std::to_string(p.linIters);
}

std::string readNumber(const std::string& name, const std::string& text, float& value) {
  char* end = nullptr;
  const float number = static_cast<float>(std::strtod(text.c_str(), &end));
  // The finite test looks at the float: "1e39" fits a double but not a float and is refused.
  // `value` keeps its old content on refusal.
  if (end == text.c_str() || !onlyBlanks(end) || !std::isfinite(number))
    return name + " needs a finite number, not \"" + text + "\"";
  value = number;
  return "";
}

std::string readCount(const std::string& name, const std::string& text, int& value) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it. Where long is as narrow as int, ERANGE is
  // the only sign of overflow, as the clamped result passes the range test.
  errno = 0;
  const long count = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || !onlyBlanks(end) || errno == ERANGE || count < INT_MIN || count > INT_MAX)
    return name + " needs a whole number, not \"" + text + "\"";
  value = static_cast<int>(count);
  return "";
}

std::string parameterProblem(const ModelParams& p, const char* const (&names)[7]) {
  const float values[] = {p.sigma, p.alpha, p.beta, p.gamma, p.eta};
  // Runs first because NaN would slip through the `< 0` comparisons below.
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(values[i])) return std::string(names[i]) + " must be a finite number";
  // A negative weight makes the energy unbounded below: the minimisation has no solution.
  for (int i = 1; i < 4; ++i)
    if (values[i] < 0.0f) return std::string(names[i]) + " must not be negative";
  if (!(p.eta > 0.0f && p.eta < 1.0f)) return std::string(names[4]) + " must lie between 0 and 1 (both excluded)";
  if (p.fpIters < 1) return std::string(names[5]) + " must be at least 1";
  if (p.linIters < 1) return std::string(names[6]) + " must be at least 1";
  return "";
}

std::string strictParameterProblem(const ModelParams& p, const char* const (&names)[7]) {
  if (p.sigma < 0.0f) return std::string(names[0]) + " must not be negative";
  // A NaN alpha is let through so that parameterProblem reports it as not finite.
  if (!(p.alpha > 0.0f) && !std::isnan(p.alpha)) return std::string(names[1]) + " must be above 0";
  return parameterProblem(p, names);
}
