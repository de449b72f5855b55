// The Python module tezmar._core: the flow pipeline, the matching stage, image and flow files, colour coding
// and error measures on NumPy arrays. Frames arrive as H x W x 3 (or H x W grey) arrays and are converted to the
// library's planar layout in one pass; flows leave as H x W x 2 float32 arrays (u, v).
//
// The library keeps process-wide state during a computation (the convolution tables of the device layer, the
// stage timers, the host thread count), so computations run one at a time: each call releases the GIL and then
// takes one lock for as long as it uses the library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "core/RecursiveSmooth.h"
#include "driver/tools/CommandLine.h"
#include "driver/tools/Picture.h"
#include "flow/FlowError.h"
#include "flow/FlowFile.h"
#include "gpu/device/Device.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/matching/HOGMatch.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"
#include "io/KittiFlow.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"

namespace py = pybind11;

namespace {

// Raised as Python's OSError.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs a library call, turning its refusals into Python errors that name `what`. The library's exceptions carry
// no text: their message is already on standard error.
template <class F>
auto guarded(const std::string& what, F&& call) {
  // Only UsageError carries text of its own, so only its message is passed on. Exceptions of other
  // types leave unchanged. The handlers throw plain C++ exceptions and create no Python objects,
  // so this also works while the GIL is released.
  try {
    return call();
  } catch (const EFileNotOpened&) {
    throw FileError(what + ": the file cannot be opened");
  } catch (const EInvalidFileContent&) {
    throw py::value_error(what + ": the file is not valid (the message above says why)");
  } catch (const EInvalidFileFormat&) {
    throw py::value_error(what + ": the file is not in a format it takes");
  } catch (const EInvalidArgument&) {
    throw py::value_error(what + ": refused (the message above says why)");
  } catch (const UsageError& e) {
    throw py::value_error(what + ": " + e.message);
  } catch (const ENumericalFailure&) {
    throw std::runtime_error(what + ": numerical failure (the message above says why)");
  }
}

// The mutex is a function-local static: C++ creates it once, at the first call, even when several
// threads arrive together, and every caller gets the same one.
std::mutex& libraryLock() {
  static std::mutex lock;
  return lock;
}

// Runs `call` on the library without the GIL, alone, on `threads` host threads when given (the count is
// process-wide, so it is put back afterwards).
template <class F>
void compute(std::optional<int> threads, F&& call) {
  // The order of these objects matters. They are destroyed in reverse, so the thread count is
  // restored first, then the lock is freed, and the GIL is taken back last. If the lock came
  // before the release, a finishing thread would wait for the GIL while holding the lock, and a
  // thread waiting for the lock with the GIL would block it forever.
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(libraryLock());
  struct Threads {
    // The initializer runs before the constructor body, so this holds the count from before any
    // change. It is read under the lock, so it cannot be the temporary count of another call.
    int previous = device::hostThreads();
    explicit Threads(std::optional<int> n) {
      if (n) device::setHostThreads(*n);
    }
    // Runs on a normal return and when the call throws, so a failed computation does not leave its
    // thread count behind for the next one.
    ~Threads() { device::setHostThreads(previous); }
  } scope(threads);
  call();
}

// The range is tested on the 64-bit value before it is narrowed: 4294967297 is refused rather than
// becoming 1. An absent count stays absent, and compute then leaves the current setting alone.
std::optional<int> threadCount(std::optional<long long> threads) {
  if (threads && (*threads < 1 || *threads > device::host::kMaxThreads))
    throw py::value_error("threads must lie between 1 and " + std::to_string(device::host::kMaxThreads) + ", not " +
                          std::to_string(*threads));
  if (!threads) return std::nullopt;
  return static_cast<int>(*threads);
}

// Writes the shape the way Python prints a tuple: (480, 640, 3), with a trailing comma for a
// single dimension, as in (5,), and () for an array without dimensions.
std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.shape(i));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Uses Python's own equality of dtypes, which takes byte order into account: a byte-swapped
// float32 array does not match the native type, so fillPlanes can read the bytes as they are.
bool hasDtype(const py::array& a, const py::dtype& dtype) {
  return PyObject_RichCompareBool(a.dtype().ptr(), dtype.ptr(), Py_EQ) == 1;
}

// Copies the bytes instead of dereferencing a T pointer, because a NumPy array may be unaligned,
// for example when it is a field of a packed record array.
template <class T>
T sampleAt(const char* base, py::ssize_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

template <class T>
void fillPlanes(const py::array& a, CTensor<float>& frame, const char* name) {
  // Strides are in bytes and may be negative, so slices, flipped and transposed views are read in
  // place. In a contiguous uint8 colour array 640 pixels wide, sy is 1920, sx 3 and sc 1; the
  // green sample at x = 2, y = 1 is at byte 1920 + 6 + 1 = 1927. For grey input sc is 0, so all
  // three planes read the same sample.
  const char* base = static_cast<const char*>(a.data());
  const bool grey = a.ndim() == 2;
  const py::ssize_t sy = a.strides(0), sx = a.strides(1), sc = grey ? 0 : a.strides(2);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < frame.ySize; ++y)
      for (int x = 0; x < frame.xSize; ++x) {
        const float value = static_cast<float>(sampleAt<T>(base, y * sy + x * sx + c * sc));
        // Can only fire for float samples: NaN and infinities are refused here, before they can
        // spread through the computation. Finite values outside 0..255 are let through.
        if (!std::isfinite(value)) throw py::value_error(std::string(name) + " holds a sample that is not finite");
        frame(x, y, c) = value;
      }
}

// The frame of an H x W x 3 (R, G, B) or H x W (grey: three equal planes) array of uint8 or float32 samples
// (0..255, the range the method's thresholds assume).
CTensor<float> toFrame(const py::array& a, const char* name) {
  // The type must match exactly; a float64 array is refused, not converted, unlike the flow arrays
  // that FloatArray accepts.
  const bool u8 = hasDtype(a, py::dtype::of<std::uint8_t>()), f32 = hasDtype(a, py::dtype::of<float>());
  if (!u8 && !f32)
    throw py::value_error(std::string(name) + " must hold uint8 or float32 samples, not " +
                          py::str(a.dtype()).cast<std::string>());
  // The dimension count is tested first, because shape(2) may only be asked of an array with three
  // dimensions.
  if (!(a.ndim() == 2 || (a.ndim() == 3 && a.shape(2) == 3)))
    throw py::value_error(std::string(name) + " must be an H x W x 3 (colour) or H x W (grey) array, not of shape " +
                          shapeText(a));
  // Tested before the tensor is allocated. The message gives width x height, the reverse of the
  // order in the array's shape.
  if (a.shape(0) < kMinFrameSide || a.shape(1) < kMinFrameSide)
    throw py::value_error(std::string(name) + " is " + std::to_string(a.shape(1)) + " x " + std::to_string(a.shape(0)) +
                          " pixels: the matching stage needs a width and height of " + "at least " +
                          std::to_string(kMinFrameSide));
  // CTensor takes the width first, so the two NumPy dimensions swap places.
  CTensor<float> frame(static_cast<int>(a.shape(1)), static_cast<int>(a.shape(0)), 3);
  if (u8)
    fillPlanes<std::uint8_t>(a, frame, name);
  else
    fillPlanes<float>(a, frame, name);
  return frame;
}

// Needed before the library is called: match, for one, passes a single height and width for both
// frames, so a smaller second frame would be read past its end.
void requireSameSize(const CTensor<float>& a, const CTensor<float>& b) {
  if (a.xSize != b.xSize || a.ySize != b.ySize)
    throw py::value_error("the frames differ in size: " + std::to_string(a.xSize) + " x " + std::to_string(a.ySize) +
                          " and " + std::to_string(b.xSize) + " x " + std::to_string(b.ySize));
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The two-plane flow of an H x W x 2 array (u, v).
CTensor<float> toFlow(const FloatArray& a, const char* name) {
  // FloatArray has already converted other number types to float32 and made the data contiguous in
  // row order, which the plain indexing below relies on. In a flow 10 wide, the pixel at x = 3, y
  // = 2 has i = 23: u comes from src[46], v from src[47], and they go to data[23] and data[n +
  // 23].
  if (a.ndim() != 3 || a.shape(2) != 2)
    throw py::value_error(std::string(name) + " must be an H x W x 2 array (u, v), not of shape " + shapeText(a));
  const int height = static_cast<int>(a.shape(0)), width = static_cast<int>(a.shape(1));
  CTensor<float> flow(width, height, 2);
  const float* src = a.data();
  const std::size_t n = flow.planeSize();
  for (std::size_t i = 0; i < n; ++i) {
    flow.data[i] = src[2 * i];
    flow.data[n + i] = src[2 * i + 1];
  }
  return flow;
}

// The inverse of toFlow. The result owns its memory, so the tensor may go out of scope afterwards.
// It creates a Python object, so the caller must hold the GIL.
py::array_t<float> fromFlow(const CTensor<float>& flow) {
  py::array_t<float> out(
      {static_cast<py::ssize_t>(flow.ySize), static_cast<py::ssize_t>(flow.xSize), static_cast<py::ssize_t>(2)});
  float* dst = out.mutable_data();
  const std::size_t n = flow.planeSize();
  for (std::size_t i = 0; i < n; ++i) {
    dst[2 * i] = flow.data[i];
    dst[2 * i + 1] = flow.data[n + i];
  }
  return out;
}

// An H x W x C array of the planes of `tensor`, each value converted by `convert`.
template <class T, class F>
py::array_t<T> interleaved(const CTensor<float>& tensor, F convert) {
  // Takes as many channels as the tensor has planes and, like fromFlow, needs the GIL for the new
  // array.
  py::array_t<T> out({static_cast<py::ssize_t>(tensor.ySize), static_cast<py::ssize_t>(tensor.xSize),
                      static_cast<py::ssize_t>(tensor.zSize)});
  T* dst = out.mutable_data();
  const std::size_t n = tensor.planeSize();
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < tensor.zSize; ++c) dst[i * tensor.zSize + c] = convert(tensor.data[c * n + i]);
  return out;
}

// A real model parameter as float32, refused with its name unless finite.
float finiteParameter(const char* name, double value) {
  // The test follows the narrowing, so a finite double too large for float32, such as 1e39, is
  // refused along with NaN and infinity. The message shows the value as the caller gave it.
  const float v = static_cast<float>(value);
  if (!std::isfinite(v))
    throw py::value_error(std::string(name) + " must be a finite float32 value, not " +
                          py::repr(py::float_(value)).cast<std::string>());
  return v;
}

// Checked in 64 bits before the cast, so a count that does not fit an int is refused instead of
// wrapping.
int countParameter(const char* name, long long value) {
  if (value < 1 || value > INT32_MAX)
    throw py::value_error(std::string(name) + " must lie between 1 and " + std::to_string(INT32_MAX) + ", not " +
                          std::to_string(value));
  return static_cast<int>(value);
}

// The model parameters from Python values, refused by name under the toolkit's rules.
ModelParams checkedParams(double sigma, double alpha, double beta, double gamma, double eta, long long fpIters,
                          long long linIters) {
  // Works in two steps: each value must first fit its C++ type, then strictParameterProblem judges
  // the filled struct and returns an empty string when it accepts it. The names passed along are
  // the Python keywords, so that messages use the caller's spelling.
  ModelParams p;
  p.sigma = finiteParameter("sigma", sigma);
  p.alpha = finiteParameter("alpha", alpha);
  p.beta = finiteParameter("beta", beta);
  p.gamma = finiteParameter("gamma", gamma);
  p.eta = finiteParameter("eta", eta);
  p.fpIters = countParameter("fp_iters", fpIters);
  p.linIters = countParameter("lin_iters", linIters);
  static const char* const names[7] = {"sigma", "alpha", "beta", "gamma", "eta", "fp_iters", "lin_iters"};
  const std::string problem = strictParameterProblem(p, names);
  if (!problem.empty()) throw py::value_error(problem);
  return p;
}

// A parameter as Python shows it: the shortest decimal that reads back to the same float32.
double shown(float value) { return std::stod(parameterText(value)); }

// The arrays are copied into tensors while the GIL is held, so Python code may change them during
// the computation without affecting it. The result arrays are created only after compute has
// returned and the GIL is held again.
py::object flow(const py::array& frame1, const py::array& frame2, const ModelParams& params, bool backward,
                std::optional<long long> threads) {
  CTensor<float> image1 = toFrame(frame1, "frame1"), image2 = toFrame(frame2, "frame2");
  requireSameSize(image1, image2);
  const std::optional<int> n = threadCount(threads);
  CTensor<float> forward, reverse;
  compute(n, [&] {
    guarded("flow", [&] {
      if (backward)
        tezmar(image1, image2, forward, reverse, params);
      else
        runFlowGPU(image1, image2, forward, params);
    });
  });
  // The return type depends on the flag: a single array without the backward flow, a (forward,
  // reverse) tuple with it.
  if (!backward) return fromFlow(forward);
  return py::make_tuple(fromFlow(forward), fromFlow(reverse));
}

py::tuple match(const py::array& frame1, const py::array& frame2, double sigma, std::optional<long long> threads) {
  CTensor<float> image1 = toFrame(frame1, "frame1"), image2 = toFrame(frame2, "frame2");
  requireSameSize(image1, image2);
  const ModelParams d;
  // Sends sigma through the full check with defaults for the rest, so match refuses the same sigma
  // values as ModelParams does.
  const float s = checkedParams(sigma, d.alpha, d.beta, d.gamma, d.eta, d.fpIters, d.linIters).sigma;
  const std::optional<int> n = threadCount(threads);
  const int width = image1.xSize, height = image1.ySize;
  CTensor<float> planes(width, height, 3);  // u, v, confidence
  compute(n, [&] {
    guarded("match", [&] {
      // The frames are presmoothed as the flow computation smooths them before its matching stage.
      if (s > 0) {
        // Smoothing works in place, but on tensors made by toFrame, so the caller's arrays keep
        // their values. A sigma of 0 skips this step.
        for (CTensor<float>* image : {&image1, &image2}) {
          NFilter::recursiveSmoothX(*image, s);
          NFilter::recursiveSmoothY(*image, s);
        }
      }
      const std::size_t plane = planes.planeSize();
      // The three outputs are consecutive planes of one tensor, starting at 0, plane and 2 *
      // plane.
      createAndMatchHOG(image1.data, image2.data, planes.data, planes.data + plane, planes.data + 2 * plane, height,
                        width, 3);
    });
  });
  const std::size_t plane = planes.planeSize();
  // The matches are collected first because the NumPy arrays need their length when created.
  // Pixels with a confidence of 0 or below, or NaN, are dropped. With none kept, the results have
  // shapes (0, 2), (0, 2) and (0,).
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < plane; ++i)
    if (planes.data[2 * plane + i] > 0.0f) kept.push_back(i);
  const auto count = static_cast<py::ssize_t>(kept.size());
  py::array_t<std::int32_t> points({count, static_cast<py::ssize_t>(2)});
  py::array_t<float> displacements({count, static_cast<py::ssize_t>(2)});
  py::array_t<float> confidence(count);
  for (py::ssize_t k = 0; k < count; ++k) {
    // Recovers the position from the plane index: with a width of 640, i = 1283 gives x = 3 and y
    // = 2. The points follow the pixels row by row, and row k of all three arrays describes the
    // same match.
    const std::size_t i = kept[k];
    points.mutable_at(k, 0) = static_cast<std::int32_t>(i % width);
    points.mutable_at(k, 1) = static_cast<std::int32_t>(i / width);
    displacements.mutable_at(k, 0) = planes.data[i];
    displacements.mutable_at(k, 1) = planes.data[plane + i];
    confidence.mutable_at(k) = planes.data[2 * plane + i];
  }
  return py::make_tuple(points, displacements, confidence);
}

void computeFilePair(const std::string& frame1, const std::string& frame2, const std::string& output,
                     const ModelParams& params, std::optional<long long> threads) {
  const std::optional<int> n = threadCount(threads);
  // The name is tested before any file is read, so a wrong ending costs no computation.
  if (!COpticFlow::isFlowFileName(output))
    throw py::value_error(output + ": a flow file name ends in .flo (Middlebury) or .png (KITTI)");
  CTensor<float> image1, image2, forward;
  {
    // The block ends the release before compute begins, because compute releases the GIL itself
    // and must hold it to do so. Each frame has its own guarded call, so an error names the file
    // that caused it.
    py::gil_scoped_release release;
    guarded(frame1, [&] { readFrame(frame1, image1); });
    guarded(frame2, [&] { readFrame(frame2, image2); });
  }
  requireSameSize(image1, image2);
  // Frames read from files do not pass through toFrame, so its size limit is repeated here.
  if (image1.xSize < kMinFrameSide || image1.ySize < kMinFrameSide)
    throw py::value_error(frame1 + ": the matching stage needs a width and height of at least " +
                          std::to_string(kMinFrameSide));
  compute(n, [&] { guarded("flow of " + frame1, [&] { runFlowGPU(image1, image2, forward, params); }); });
  // Stays in force until the function returns. If the write fails, unwinding takes the GIL back
  // before pybind11 turns the exception into a Python one.
  py::gil_scoped_release release;
  guarded(output, [&] { COpticFlow::writeFlowFile(output, forward); });
}

// The reader is a plain function pointer, so both file formats share this path. The inner block
// gives the GIL back before fromFlow creates the array.
py::array_t<float> readFlowAs(const std::string& path, void (*read)(const std::string&, CTensor<float>&)) {
  CTensor<float> flow;
  {
    py::gil_scoped_release release;
    guarded(path, [&] { read(path, flow); });
  }
  return fromFlow(flow);
}

void writeFlowAs(const std::string& path, const FloatArray& array, void (*write)(const std::string&, CTensor<float>&)) {
  // The copy is made before the GIL is released; after that the writer touches only this tensor,
  // not the Python array.
  CTensor<float> flow = toFlow(array, "flow");
  py::gil_scoped_release release;
  guarded(path, [&] { write(path, flow); });
}

// These three adapt the library's functions, which differ in argument order and string type, to
// the (path, flow) form that readFlowAs and writeFlowAs expect.
void readMiddlebury(const std::string& path, CTensor<float>& flow) { COpticFlow::readMiddlebury(path.c_str(), flow); }
void writeMiddlebury(const std::string& path, CTensor<float>& flow) { COpticFlow::writeMiddlebury(flow, path.c_str()); }
void writeKitti(const std::string& path, CTensor<float>& flow) { COpticFlow::writeKitti(path, flow); }

// Checked before the error measures are called so that the message can give both sizes, which the
// library's own exceptions cannot.
void requireComparable(const CTensor<float>& flow, const CTensor<float>& truth) {
  if (flow.xSize != truth.xSize || flow.ySize != truth.ySize)
    throw py::value_error("the flows differ in size: " + std::to_string(flow.xSize) + " x " +
                          std::to_string(flow.ySize) + " and " + std::to_string(truth.xSize) + " x " +
                          std::to_string(truth.ySize));
}

}  // namespace

// Runs when the module is first imported. The exception translator, the parameter class and the
// functions are all registered here.
PYBIND11_MODULE(_core, m) {
  m.doc() = "The tezmar library on NumPy arrays (use the tezmar package, which documents every function).";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Only FileError is handled; any other exception leaves through the rethrow, and pybind11
      // then offers it to the translators registered earlier, which handle its own value_error and
      // the standard exceptions.
      if (p) std::rethrow_exception(p);
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  // The keyword defaults below are read from this object, so they follow the C++ defaults. They
  // pass through shown because a float32 of 0.1 widened directly would appear in Python as
  // 0.10000000149011612.
  const ModelParams d;
  // The properties are read-only, so an object built from keywords cannot drift away from the
  // values that were checked, and flow uses it without checking again.
  py::class_<ModelParams>(m, "ModelParams",
                          "The model parameters of the flow computation, checked when made; the defaults are the "
                          "program's.")
      .def(py::init(&checkedParams), py::kw_only(), py::arg("sigma") = shown(d.sigma),
           py::arg("alpha") = shown(d.alpha), py::arg("beta") = shown(d.beta), py::arg("gamma") = shown(d.gamma),
           py::arg("eta") = shown(d.eta), py::arg("fp_iters") = d.fpIters, py::arg("lin_iters") = d.linIters)
      .def_static(
          "preset", [](const std::string& name) { return guarded("preset", [&] { return modelPreset(name); }); },
          py::arg("name"), "The named preset (\"default\" or \"fast\").")
      .def_property_readonly("sigma", [](const ModelParams& p) { return shown(p.sigma); })
      .def_property_readonly("alpha", [](const ModelParams& p) { return shown(p.alpha); })
      .def_property_readonly("beta", [](const ModelParams& p) { return shown(p.beta); })
      .def_property_readonly("gamma", [](const ModelParams& p) { return shown(p.gamma); })
      .def_property_readonly("eta", [](const ModelParams& p) { return shown(p.eta); })
      .def_property_readonly("fp_iters", [](const ModelParams& p) { return p.fpIters; })
      .def_property_readonly("lin_iters", [](const ModelParams& p) { return p.linIters; })
      .def("__repr__",
           [](const ModelParams& p) {
             // Uses the constructor's keywords and decimals that read back to the same float32, so
             // evaluating the text gives equal parameters.
             return "ModelParams(sigma=" + parameterText(p.sigma) + ", alpha=" + parameterText(p.alpha) +
                    ", beta=" + parameterText(p.beta) + ", gamma=" + parameterText(p.gamma) +
                    ", eta=" + parameterText(p.eta) + ", fp_iters=" + std::to_string(p.fpIters) +
                    ", lin_iters=" + std::to_string(p.linIters) + ")";
           })
      .def(py::pickle(
          [](const ModelParams& p) {
            // Widening a float to a Python float is exact, so the narrowing on load restores the
            // same bits. The order of the values must match the indices in the function below.
            return py::make_tuple(p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.fpIters, p.linIters);
          },
          [](const py::tuple& t) {
            // Loading goes through the same checks as construction, so a pickle holding values out
            // of range is refused.
            return checkedParams(t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(), t[3].cast<double>(),
                                 t[4].cast<double>(), t[5].cast<long long>(), t[6].cast<long long>());
          }));

  m.attr("MIN_FRAME_SIDE") = kMinFrameSide;
  // The last three arguments have no defaults, so the Python caller must pass each of them, with
  // None for threads to keep the current count.
  m.def("flow", &flow, py::arg("frame1"), py::arg("frame2"), py::arg("params"), py::arg("backward"),
        py::arg("threads"));
  m.def("match", &match, py::arg("frame1"), py::arg("frame2"), py::kw_only(), py::arg("sigma") = shown(d.sigma),
        py::arg("threads") = py::none());
  m.def("compute_file_pair", &computeFilePair, py::arg("frame1"), py::arg("frame2"), py::arg("output"),
        py::arg("params"), py::arg("threads"));
  m.def(
      "read_image",
      [](const std::string& path) {
        CTensor<float> frame;
        {
          // The GIL is released for the reading alone; interleaved needs it again to create the
          // array.
          py::gil_scoped_release release;
          guarded(path, [&] { readFrame(path, frame); });
        }
        // The samples are returned as floats, neither rounded nor clipped.
        return interleaved<float>(frame, [](float v) { return v; });
      },
      py::arg("path"));
  m.def(
      "read_flo", [](const std::string& path) { return readFlowAs(path, &readMiddlebury); }, py::arg("path"));
  m.def(
      "write_flo", [](const std::string& path, const FloatArray& flow) { writeFlowAs(path, flow, &writeMiddlebury); },
      py::arg("path"), py::arg("flow"));
  // readKitti already has the signature readFlowAs expects, so it is passed directly, without an
  // adapter.
  m.def(
      "read_kitti", [](const std::string& path) { return readFlowAs(path, &COpticFlow::readKitti); }, py::arg("path"));
  m.def(
      "write_kitti", [](const std::string& path, const FloatArray& flow) { writeFlowAs(path, flow, &writeKitti); },
      py::arg("path"), py::arg("flow"));
  m.def(
      "flow_to_color",
      [](const FloatArray& array, const std::string& coding, std::optional<double> maxFlow) {
        const CTensor<float> flow = toFlow(array, "flow");
        const Coding c = guarded("flow_to_color", [&] { return codingNamed(coding); });
        // The test is written as a negated acceptance, so NaN is refused together with infinities,
        // zero and negative values.
        if (maxFlow && !(std::isfinite(*maxFlow) && *maxFlow > 0.0))
          throw py::value_error("max_flow must be a finite number above 0, not " + std::to_string(*maxFlow));
        CTensor<float> picture;
        // Without max_flow the scale comes from the flow itself, so the same vector can get
        // different colours in two pictures. Pass one fixed max_flow to make pictures comparable.
        flowPicture(flow, c, maxFlow ? static_cast<float>(*maxFlow) : largestFlow(flow), picture);
        return interleaved<std::uint8_t>(picture, [](float v) {
          // The limits are applied before the cast, since a value outside 0..255 would wrap in a
          // byte. Between them lround rounds halves up: 127.5 gives 128 and 254.6 gives 255. NaN
          // fails both comparisons and becomes 0.
          return static_cast<std::uint8_t>(v >= 255.0f ? 255 : v > 0.0f ? std::lround(v) : 0);
        });
      },
      py::arg("flow"), py::kw_only(), py::arg("coding") = "wheel", py::arg("max_flow") = py::none());
  m.def(
      "epe",
      [](const FloatArray& flow, const FloatArray& truth) {
        const CTensor<float> f = toFlow(flow, "flow"), t = toFlow(truth, "truth");
        requireComparable(f, t);
        // Caught here instead of through guarded: the sizes have already been compared, so the
        // message can name the remaining cause, a truth without known pixels, rather than only
        // report a refusal.
        try {
          return COpticFlow::endpointError(f, t);
        } catch (const EInvalidArgument&) {
          throw py::value_error("epe: the truth has no known pixel (|u| and |v| at most 1e9)");
        }
      },
      py::arg("flow"), py::arg("truth"));
  m.def(
      "angular_error",
      [](const FloatArray& flow, const FloatArray& truth) {
        // Both tensors are copies made for this call, so the measure never works on the caller's
        // arrays.
        CTensor<float> f = toFlow(flow, "flow"), t = toFlow(truth, "truth");
        requireComparable(f, t);
        return COpticFlow::angularError(f, t);
      },
      py::arg("flow"), py::arg("truth"));
}
