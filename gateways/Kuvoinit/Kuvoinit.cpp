// socketHandle = Kuvoinit(port [, Name, Value, ...]): opens a UDP socket
// bound to the port, with the options the name-value pairs give.
#include <cctype>
#include <cmath>
#include <cstring>

#include "gateway.h"
#include "kuvo.h"

using namespace kuvo::gateway;

namespace {

#define KUVOINIT_OPTIONS_USAGE                                                   \
  "\nsocketHandle = Kuvoinit(port, Name, Value, ...)\nNames (any case): "       \
  "'Recovery', 'EnablePortSharing', 'EnableBroadcast', 'EnableMulticastLoopback' " \
  "(true or false), 'MulticastTTL' (0 to 255)\n"

bool sameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// A real scalar number or logical; false for anything else.
bool scalarOf(const mxArray* value, double& out) {
  if ((!mxIsNumeric(value) && !mxIsLogical(value)) || mxIsComplex(value) ||
      mxGetNumberOfElements(value) != 1)
    return false;
  out = mxGetScalar(value);
  return std::isfinite(out);
}

void optionError(const char* name, const char* wanted) {
  mexErrMsgIdAndTxt("Kuvoinit:Input", "Option '%s' must be %s" KUVOINIT_OPTIONS_USAGE, name, wanted);
}

// Sets the option `name` of `options` from `value`; raises an error for an
// unknown name or a value of the wrong kind.
void setOption(KuvoOptions& options, const char* name, const mxArray* value) {
  struct Flag {
    const char* name;
    uint64_t KuvoOptions::*field;
  };
  static const Flag flags[] = {
      {"Recovery", &KuvoOptions::recovery},
      {"EnablePortSharing", &KuvoOptions::sharePort},
      {"EnableBroadcast", &KuvoOptions::broadcast},
  };
  double v = 0;
  for (const Flag& flag : flags) {
    if (!sameName(name, flag.name)) continue;
    if (!scalarOf(value, v) || (v != 0 && v != 1)) optionError(flag.name, "true or false");
    options.*flag.field = v != 0;
    return;
  }
  if (sameName(name, "EnableMulticastLoopback")) {
    if (!scalarOf(value, v) || (v != 0 && v != 1)) optionError("EnableMulticastLoopback", "true or false");
    options.multicastLoopback = v != 0;
  } else if (sameName(name, "MulticastTTL")) {
    if (!scalarOf(value, v) || v != std::floor(v) || v < 0 || v > 255)
      optionError("MulticastTTL", "a whole number from 0 to 255");
    options.multicastTtl = static_cast<int64_t>(v);
  } else {
    mexErrMsgIdAndTxt("Kuvoinit:Input", "Unknown option '%s'" KUVOINIT_OPTIONS_USAGE, name);
  }
}

// The options of the name-value pairs after the port.
KuvoOptions optionsOf(int nrhs, const mxArray* prhs[]) {
  KuvoOptions options;
  KuvoDefaultOptions(&options);
  if (nrhs % 2 == 0)
    mexErrMsgIdAndTxt("Kuvoinit:Input", "Options come in name-value pairs" KUVOINIT_OPTIONS_USAGE);
  for (int i = 1; i + 1 < nrhs; i += 2) {
    char name[64];
    if (!mxIsChar(prhs[i]) || mxGetString(prhs[i], name, sizeof name) != 0)
      mexErrMsgIdAndTxt("Kuvoinit:Input", "Option names are texts" KUVOINIT_OPTIONS_USAGE);
    setOption(options, name, prhs[i + 1]);
  }
  return options;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  registerExitHook();
  // Anything but a port alone or a port and an option name is no call form
  // of Kuvoinit.
  if (nrhs < 1 || (nrhs > 1 && !mxIsChar(prhs[1]))) {
    mexErrMsgIdAndTxt("Kuvoinit:Input", "One input parameter is required" KUVOINIT_USAGE);
    return;
  }
  const KuvoOptions options = optionsOf(nrhs, prhs);
  if (nlhs != 1) {
    mexErrMsgIdAndTxt("Kuvoinit:Output", "One output parameter is required" KUVOINIT_USAGE);
    return;
  }
  if (!mxIsNumeric(prhs[0])) {
    mexErrMsgIdAndTxt("Kuvoinit:Input", "The input parameter must be an integer" KUVOINIT_USAGE);
    return;
  }
  const mwSize dims[2] = {1, 1};
  plhs[0] = mxCreateNumericArray(2, dims, mxUINT64_CLASS, mxREAL);
  // The core binds the low 16 bits of the port.
  const uint64_t handle = KuvoinitWith(static_cast<uint16_t>(portOf(prhs[0])), &options);
  if (handle == UINT64_MAX) {
    mexErrMsgIdAndTxt("Kuvoinit:socket", "Failed to create socket! error code %i",
                      lastSocketError());
    return;
  }
  std::memcpy(mxGetData(plhs[0]), &handle, sizeof handle);
}
