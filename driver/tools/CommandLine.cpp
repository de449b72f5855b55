/*
 * Turns the arguments of a subcommand into positional texts and named option values, checks them
 * against the subcommand's option table, and prints help from that same table. The constructor
 * settles names, missing values and positional counts; numbers stay text until a getter asks for
 * them, so a malformed number is refused only then. Model parameters start from a preset, take the
 * options given on top and are then checked as a whole. Refusals leave as a UsageError.
 */
#include "driver/tools/CommandLine.h"

#include <cstring>

namespace {

[[noreturn]] void refuse(const std::string& message) { throw UsageError{message}; }

// The result points into the command's own option list and is null for an unknown name.
const OptionSpec* specOf(const Subcommand& command, const std::string& name) {
  for (const OptionSpec& o : command.options)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

CCommandLine::CCommandLine(const Subcommand& command, int argc, char** argv, int first) {
  // Help is looked for before anything is parsed, so it is honoured even beside invalid arguments.
  // Both lists then stay empty, and a caller must deal with help before reading positional
  // arguments.
  for (int i = first; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) help_ = true;
  if (help_) return;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "--" and single-dash texts such as "-5" count as positional.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      positional_.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // In "--sigma=1.5" the sign is at index 7, so the name is the 5 characters from index 2 and
    // the value is "1.5".
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const OptionSpec* option = specOf(command, name);
    if (option == nullptr) refuse(std::string("unknown option --") + name + " for " + command.name);
    // An option without a value name is a flag, stored with an empty text so that has() finds it.
    if (option->value == nullptr) {
      if (equals != std::string::npos) refuse("--" + name + " takes no value");
      values_.emplace_back(name, "");
    } else if (equals != std::string::npos) {
      values_.emplace_back(name, arg.substr(equals + 1));
    } else {
      // The next argument is taken as the value whatever it looks like, so "--beta -5" passes
      // "-5". Advancing `i` keeps it from being parsed again.
      if (i + 1 == argc) refuse("--" + name + " needs a value (" + option->value + ")");
      values_.emplace_back(name, argv[++i]);
    }
  }
  const int n = static_cast<int>(positional_.size());
  if (n < command.minPositional || n > command.maxPositional)
    refuse(std::string(command.name) + " takes " + command.synopsis + " (see " + command.name + " --help)");
}

// The pointer refers into `values_`, and null means the option was not given.
const std::string* CCommandLine::find(const char* name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : values_)
    if (key == name) found = &value;  // the last one given counts
  return found;
}

bool CCommandLine::has(const char* name) const { return find(name) != nullptr; }

std::string CCommandLine::text(const char* name, const std::string& fallback) const {
  const std::string* value = find(name);
  return value ? *value : fallback;
}

// An absent option returns the fallback unchecked; a given one must parse completely or the call
// throws.
float CCommandLine::number(const char* name, float fallback) const {
  const std::string* value = find(name);
  float result = fallback;
  if (value == nullptr) return result;
  const std::string problem = readNumber("--" + std::string(name), *value, result);
  if (!problem.empty()) refuse(problem);
  return result;
}

int CCommandLine::integer(const char* name, int fallback) const {
  const std::string* value = find(name);
  int result = fallback;
  if (value == nullptr) return result;
  const std::string problem = readCount("--" + std::string(name), *value, result);
  if (!problem.empty()) refuse(problem);
  return result;
}

int threadOption(const CCommandLine& args) {
  const int threads = args.integer("threads", 0);
  // An explicit 0 is refused, so a returned 0 tells the caller that the option was absent.
  if (args.has("threads") && threads < 1) refuse("--threads must be at least 1");
  return threads;
}

std::string helpText(const Subcommand& command) {
  constexpr std::size_t kIndent = 26, kWidth = 110;
  std::string text =
      std::string("Usage: tezmar-tools ") + command.name + " " + command.synopsis + "\n\n" + command.description + "\n";
  if (!command.options.empty()) text += "\nOptions:\n";
  for (const OptionSpec& o : command.options) {
    std::string line = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
    // Short options are padded to the help column, "  --fp-iters N" with 12 spaces; one that
    // reaches the column puts its help on the next line.
    line += line.size() < kIndent ? std::string(kIndent - line.size(), ' ') : "\n" + std::string(kIndent, ' ');
    // The help's words, wrapped at the line width under the option's column.
    std::size_t column = line.size() - line.rfind('\n') - 1;
    std::size_t at = 0;
    while (at < o.help.size()) {
      std::size_t end = o.help.find(' ', at);
      if (end == std::string::npos) end = o.help.size();
      const std::string word = o.help.substr(at, end - at);
      // The 1 is the separating space. A word too long for any line is placed at the column
      // anyway, which avoids an endless run of empty lines.
      if (column > kIndent && column + 1 + word.size() > kWidth) {
        line += "\n" + std::string(kIndent, ' ');
        column = kIndent;
      } else if (column > kIndent) {
        line += ' ';
        ++column;
      }
      line += word;
      column += word.size();
      at = end + 1;
    }
    text += line + "\n";
  }
  return text;
}

std::vector<OptionSpec> modelOptions() {
  // The defaults shown are read from a default-constructed record, so the help follows changes to
  // it.
  const ModelParams d;
  auto value = [](float v) { return " (" + parameterText(v) + ")"; };
  auto count = [](int n) { return " (" + std::to_string(n) + ")"; };
  return {
      {"preset", "NAME", "model parameters to start from, one of " + modelPresetNames() + " (default: default)"},
      {"sigma", "S", "presmoothing: standard deviation of the Gaussian in pixels, 0 for none" + value(d.sigma)},
      {"alpha", "A", "smoothness weight, above 0" + value(d.alpha)},
      {"beta", "B", "weight of the descriptor matches" + value(d.beta)},
      {"gamma", "G", "weight of the gradient constancy term" + value(d.gamma)},
      {"eta", "E", "pyramid factor, between 0 and 1" + value(d.eta)},
      {"fp-iters", "N", "fixed-point iterations per level, at least 1" + count(d.fpIters)},
      {"lin-iters", "N", "linear-solver iterations per fixed-point iteration, at least 1" + count(d.linIters)},
  };
}

ModelParams modelParams(const CCommandLine& args) {
  const std::string preset = args.text("preset", "default");
  // Separators around both the list and the name force a whole-name match: "fas" does not match
  // "fast". Names containing a comma are refused first, as "a, b" could otherwise match two
  // neighbouring entries.
  const std::string names = ", " + modelPresetNames() + ", ";
  if (preset.empty() || preset.find(',') != std::string::npos || names.find(", " + preset + ", ") == std::string::npos)
    refuse("--preset names one of: " + modelPresetNames() + ", not \"" + preset + "\"");
  ModelParams p = modelPreset(preset);
  // Each getter falls back to the preset's value, so options override it one by one in whatever
  // order they were typed.
  p.sigma = args.number("sigma", p.sigma);
  p.alpha = args.number("alpha", p.alpha);
  p.beta = args.number("beta", p.beta);
  p.gamma = args.number("gamma", p.gamma);
  p.eta = args.number("eta", p.eta);
  p.fpIters = args.integer("fp-iters", p.fpIters);
  p.linIters = args.integer("lin-iters", p.linIters);
  static const char* const optionNames[7] = {"--sigma", "--alpha",    "--beta",     "--gamma",
                                             "--eta",   "--fp-iters", "--lin-iters"};
  // Checked after all overrides, so the preset and the options are judged together; the names
  // follow the order of the assignments above.
  const std::string problem = strictParameterProblem(p, optionNames);
  if (!problem.empty()) refuse(problem);
  return p;
}
