// Argument handling of the subcommands: options by name ("--name value", "--name=value" or a flag), the
// positional arguments, strict number parsing and the help text. Every refusal is a UsageError naming the
// option; the program turns it into exit status 2.
#pragma once

#include <string>
#include <vector>

#include "pipeline/ModelParams.h"

struct UsageError {
  std::string message;
};

struct OptionSpec {
  const char* name;   // without the leading "--"
  const char* value;  // the value's placeholder in the help, nullptr for a flag
  std::string help;
};

struct Subcommand {
  const char* name;
  const char* synopsis;     // the arguments after the subcommand's name
  const char* description;  // one or more lines
  std::vector<OptionSpec> options;
  int minPositional, maxPositional;
};

class CCommandLine {
public:
  // Parses argv[first..argc); refuses unknown options, missing values and a wrong number of positional
  // arguments. "--help" anywhere sets help() and skips the checks.
  CCommandLine(const Subcommand& command, int argc, char** argv, int first);

  bool help() const { return help_; }
  const std::vector<std::string>& positional() const { return positional_; }
  bool has(const char* name) const;
  std::string text(const char* name, const std::string& fallback) const;
  // The option's value as a finite float or an int, read as the system's command line reads its parameters
  // (readNumber, readCount).
  float number(const char* name, float fallback) const;
  int integer(const char* name, int fallback) const;

private:
  const std::string* find(const char* name) const;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// "--threads N" as a positive count; 0 when it is not given.
int threadOption(const CCommandLine& args);

// The help text of a subcommand: synopsis, description and its options.
std::string helpText(const Subcommand& command);

// The model options (--preset and one per parameter), shared by the subcommands that compute flow.
std::vector<OptionSpec> modelOptions();
// The parameters the options name: the preset's (default: "default") with the named ones replacing its values.
// Refuses values the method cannot take (parameterProblem) and, stricter than the system's command line, a
// negative sigma and alpha 0.
ModelParams modelParams(const CCommandLine& args);
