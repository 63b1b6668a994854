// s = Kuvostats(socketHandle): the counters of one socket since it was opened.
#include <cmath>
#include <cstring>
#include <limits>

#include "gateway.h"
#include "kuvo.h"

using namespace kuvo::gateway;

namespace {

// The fields of the result, in the order of KuvoStats, each with the number
// it shows. `open` is a logical, an unreported kernelDrops (-1) is NaN, and
// the credit wait is shown in seconds.
struct Field {
  const char* name;
  double (*value)(const KuvoStats&);
};

#define KUVO_STATS_FIELD(type, field) \
  {#field, [](const KuvoStats& s) { return double(s.field); }},
const Field kFields[] = {KUVO_STATS_FIELDS(KUVO_STATS_FIELD)};
#undef KUVO_STATS_FIELD
constexpr int kFieldCount = int(sizeof kFields / sizeof kFields[0]);

const char* shownName(const char* field) {
  return std::strcmp(field, "creditWaitMicroseconds") == 0 ? "creditWaitSeconds" : field;
}

double shownValue(const char* field, const KuvoStats& st, double value) {
  if (std::strcmp(field, "kernelDrops") == 0 && st.kernelDrops < 0)
    return std::numeric_limits<double>::quiet_NaN();
  if (std::strcmp(field, "creditWaitMicroseconds") == 0) return value * 1e-6;
  return value;
}

void setNumber(mxArray* s, const char* field, double value) {
  mxArray* number = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(number) = value;
  mxSetField(s, 0, field, number);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  registerExitHook();
  if (nrhs != 1) {
    mexErrMsgIdAndTxt("Kuvostats:Input", "One input parameter is required" KUVOSTATS_USAGE);
    return;
  }
  if (nlhs > 1) {
    mexErrMsgIdAndTxt("Kuvostats:Output", "Just one output parameter is allowed" KUVOSTATS_USAGE);
    return;
  }
  if (!isHandle(prhs[0])) {
    mexErrMsgIdAndTxt("Kuvostats:Input",
                      "The input parameter must be an integer handle" KUVOSTATS_USAGE);
    return;
  }
  KuvoStats st;
  KuvostatsSized(handleOf(prhs[0]), &st, sizeof st);

  const char* names[kFieldCount];
  for (int i = 0; i < kFieldCount; ++i) names[i] = shownName(kFields[i].name);
  mxArray* s = mxCreateStructMatrix(1, 1, kFieldCount, names);
  mxSetField(s, 0, "open", mxCreateLogicalScalar(st.open != 0));
  for (int i = 1; i < kFieldCount; ++i)
    setNumber(s, names[i], shownValue(kFields[i].name, st, kFields[i].value(st)));
  plhs[0] = s;
}
