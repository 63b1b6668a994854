// ok = Kuvojoin(socketHandle, group [, interfaceAddress]): joins a multicast group.
#include "gateway.h"
#include "kuvo.h"
#include "membership.h"

using namespace kuvo::gateway;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const MembershipCall call{"Kuvojoin", KUVOJOIN_USAGE, true, Kuvojoin};
  changeMembership(call, nlhs, plhs, nrhs, prhs);
}
