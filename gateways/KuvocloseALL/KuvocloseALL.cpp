// ok = KuvocloseALL(): closes every socket (0 accepted, -1 refused).
#include "gateway.h"
#include "kuvo.h"

using namespace kuvo::gateway;

// Refuses any input or extra output with a usage error, then returns the core's close-all status
// as a double scalar.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  (void)prhs;
  registerExitHook();
  if (nrhs > 0) {
    mexErrMsgIdAndTxt("KuvocloseALL:Input", "No input parameter is allowed" KUVOCLOSEALL_USAGE);
    return;
  }
  if (nlhs > 1) {
    mexErrMsgIdAndTxt("KuvocloseALL:Output",
                      "Just one output parameter is allowed" KUVOCLOSEALL_USAGE);
    return;
  }
  // Filled even with nlhs zero: the status reaches ans.
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = KuvocloseALL();
}
