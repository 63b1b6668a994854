// ok = Kuvoleave(socketHandle, group [, interfaceAddress]): leaves a multicast group.
#include "gateway.h"
#include "kuvo.h"
#include "membership.h"

using namespace kuvo::gateway;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const MembershipCall call{"Kuvoleave", KUVOLEAVE_USAGE, false, Kuvoleave};
  changeMembership(call, nlhs, plhs, nrhs, prhs);
}
