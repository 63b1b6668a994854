// s = Kuvostats(socketHandle): the counters of one socket since it was opened.
#include <cmath>
#include <limits>

#include "gateway.h"
#include "kuvo.h"

using namespace kuvo::gateway;

namespace {

// The fields of the result, in the order of KuvoStats.
const char* const kFields[] = {
    "open",           "port",           "queuedMessages",     "queuedBytes",
    "partialMessages", "datagramsReceived", "messagesReceived", "messagesExpired",
    "datagramsDropped", "kernelDrops",  "receiveBufferBytes", "messagesSent",
    "bytesSent",      "sendFailures",   "messagesEvicted",    "messagesDiscarded",
    "controlSent",    "controlReceived", "controlRejected",   "fragmentsRequested",
    "fragmentsResent", "repairsGivenUp", "creditWaitSeconds", "peerWindow",
    "fallbacks",
};
constexpr int kFieldCount = int(sizeof kFields / sizeof kFields[0]);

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

  mxArray* s = mxCreateStructMatrix(1, 1, kFieldCount, const_cast<const char**>(kFields));
  mxSetField(s, 0, "open", mxCreateLogicalScalar(st.open != 0));
  const double counts[] = {
      double(st.port),            double(st.queuedMessages),    double(st.queuedBytes),
      double(st.partialMessages), double(st.datagramsReceived), double(st.messagesReceived),
      double(st.messagesExpired), double(st.datagramsDropped),
      st.kernelDrops < 0 ? std::numeric_limits<double>::quiet_NaN() : double(st.kernelDrops),
      double(st.receiveBufferBytes), double(st.messagesSent),   double(st.bytesSent),
      double(st.sendFailures),       double(st.messagesEvicted), double(st.messagesDiscarded),
      double(st.controlSent),        double(st.controlReceived), double(st.controlRejected),
      double(st.fragmentsRequested), double(st.fragmentsResent), double(st.repairsGivenUp),
      double(st.creditWaitMicroseconds) * 1e-6, double(st.peerWindow), double(st.fallbacks),
  };
  static_assert(sizeof counts / sizeof counts[0] == kFieldCount - 1, "one count per field after open");
  for (int i = 1; i < kFieldCount; ++i) setNumber(s, kFields[i], counts[i - 1]);
  plhs[0] = s;
}
