// n = Kuvowait(socketHandle[,timeout=Inf]): waits until one of the sockets
// has a complete message queued, or until the timeout has passed.
#include <chrono>
#include <cmath>
#include <limits>

#include "gateway.h"
#include "kuvo.h"

#if defined(KUVO_HOST_MATLAB)
extern "C" bool utIsInterruptPending(void);
#else
#include "quit.h"
#endif

using namespace kuvo::gateway;

namespace {

// The core waits in slices this long, so that Ctrl-C is noticed in time.
constexpr double kSliceSeconds = 0.1;

// Octave raises its interrupt as an exception from octave_quit(), which
// unwinds this call like any error. MATLAB stops the program itself once
// the plug-in returns; true tells the caller to return at once.
bool interrupted() {
#if defined(KUVO_HOST_MATLAB)
  return utIsInterruptPending();
#else
  octave_quit();
  return false;
#endif
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True while the engine holds one of the handles: only then can a message
// still come for them.
bool anyHeld(const uint64_t* handles, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    KuvoStats stats;
    if (Kuvostats(handles[i], &stats) == 1) return true;
  }
  return false;
}

// The optional timeout: a real numeric scalar, not negative, not NaN.
bool timeoutOf(const mxArray* value, double& seconds) {
  if (!mxIsNumeric(value) || mxIsComplex(value) || mxGetNumberOfElements(value) != 1) return false;
  seconds = mxGetScalar(value);
  return !std::isnan(seconds) && seconds >= 0;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  registerExitHook();
  if (nrhs < 1) {
    mexErrMsgIdAndTxt("Kuvowait:Input", "One input parameter is required%s", KUVOWAIT_USAGE);
    return;
  }
  if (nrhs > 2) {
    mexErrMsgIdAndTxt("Kuvowait:Input", "Too many input parameter(s)! %s", KUVOWAIT_USAGE);
    return;
  }
  if (nlhs > 1) {
    mexErrMsgIdAndTxt("Kuvowait:Output", "Just one output parameter is allowed%s", KUVOWAIT_USAGE);
    return;
  }
  if (!isHandle(prhs[0]) || mxGetNumberOfElements(prhs[0]) > UINT32_MAX) {
    mexErrMsgIdAndTxt("Kuvowait:Input", "The first input parameter must be an integer handle%s",
                      KUVOWAIT_USAGE);
    return;
  }
  double timeout = std::numeric_limits<double>::infinity();
  if (nrhs == 2 && !timeoutOf(prhs[1], timeout)) {
    mexErrMsgIdAndTxt("Kuvowait:Input",
                      "Optional parameter timeout must be a single non-negative number of seconds "
                      "or Inf! %s",
                      KUVOWAIT_USAGE);
    return;
  }

  const size_t count = mxGetNumberOfElements(prhs[0]);
  const uint64_t* handles = static_cast<const uint64_t*>(mxGetData(prhs[0]));
  uint64_t* queued = static_cast<uint64_t*>(mxCalloc(count, sizeof(uint64_t)));
  const double deadline = secondsNow() + timeout;
  for (;;) {
    double left = deadline - secondsNow();
    double slice = left < kSliceSeconds ? (left > 0 ? left : 0) : kSliceSeconds;
    if (Kuvowait(handles, uint32_t(count), slice, queued) != 0) break;
    if (!(deadline - secondsNow() > 0) || !anyHeld(handles, count) || interrupted()) break;
  }

  plhs[0] = mxCreateDoubleMatrix(1, count, mxREAL);
  double* n = mxGetPr(plhs[0]);
  for (size_t i = 0; i < count; ++i) n[i] = double(queued[i]);
  mxFree(queued);
}
