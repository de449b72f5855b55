// The model parameters of the flow computation in one record, with the program's defaults, and the named presets
// that users pick from. The record belongs to the whole-flow entry points: the device stages take the values
// one by one.
#pragma once

#include <string>

struct ModelParams {
  float sigma = 0.8f;   // presmoothing: standard deviation of the Gaussian in pixels (0 or less: none)
  float alpha = 30.0f;  // smoothness weight
  float beta = 300.0f;  // weight of the descriptor matches
  float gamma = 5.0f;   // weight of the gradient constancy term
  float eta = 0.95f;    // pyramid factor: each level is eta times the size of the finer one
  int fpIters = 5;      // fixed-point iterations per level
  int linIters = 10;    // conjugate-gradient iterations per fixed-point iteration
};

// The preset of this name:
//   "default"  the values above;
//   "fast"     the defaults with a pyramid factor of 0.8: about a quarter of the levels (15 instead of 67 at
//              640x480), while the iteration counts and the full-resolution refinement passes, which set the
//              final accuracy, stay. The descriptor matches carry the large displacements to every level, so the
//              coarser pyramid costs little accuracy (README.md gives the measured errors and times).
// Any other name is refused (EInvalidArgument naming the known presets).
ModelParams modelPreset(const std::string& name);

// The names of the presets, the default first, separated by ", ".
std::string modelPresetNames();

// A parameter value as the command line writes it: the shortest decimal text that reads back to the same float
// ("0.8", "30", "0.95").
std::string parameterText(float value);

// Parameter texts as both programs read them. A number is the whole text, blanks around it aside: one decimal (or
// hexadecimal) number in the C locale, read in double precision and rounded to float as atof reads it, finite
// after the rounding. A count is a whole decimal number within int. Each returns "" and sets `value`, or returns
// the refusal naming the parameter by `name` ("alpha needs a finite number, not \"abc\"").
std::string readNumber(const std::string& name, const std::string& text, float& value);
std::string readCount(const std::string& name, const std::string& text, int& value);

// The first rule of the method the values break, as a message naming the parameter by names[i] (i its position in
// the command line's order, sigma first), or "" when the method is defined for all of them: finite numbers, alpha,
// beta and gamma not negative, eta between 0 and 1 (both excluded), iteration counts of at least 1. A sigma of 0 or
// less means no presmoothing.
std::string parameterProblem(const ModelParams& params, const char* const (&names)[7]);

// parameterProblem with the two rules the toolkit and the Python module add for their users: presmoothing is
// turned off with a sigma of 0 (a negative one is refused), and the flow needs smoothness (alpha above 0).
std::string strictParameterProblem(const ModelParams& params, const char* const (&names)[7]);

// The seven values in the command line's order (sigma alpha beta gamma eta fixed-point and solver iterations),
// separated by single spaces.
std::string commandLineText(const ModelParams& params);
