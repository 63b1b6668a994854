// What Kuvojoin and Kuvoleave share: ok = Kuvojoin(socketHandle, group
// [, interfaceAddress]) and the same for Kuvoleave, their checks, the core
// call and the errors that say why a membership could not change.
#ifndef KUVO_MEMBERSHIP_H
#define KUVO_MEMBERSHIP_H

#include <cstdint>

#include "mex.h"

namespace kuvo::gateway {

struct MembershipCall {
  const char* name;   // "Kuvojoin" or "Kuvoleave", the identifiers' prefix
  const char* usage;  // appended to argument errors
  bool join;
  int (*core)(uint64_t, const char*, const char*);
};

// The whole mexFunction of the two plug-ins.
void changeMembership(const MembershipCall& call, int nlhs, mxArray* plhs[], int nrhs,
                      const mxArray* prhs[]);

}  // namespace kuvo::gateway

#define KUVOJOIN_USAGE                                                              \
  "\nok = Kuvojoin(socketHandle, group[, interfaceAddress])\nok\t\t\t\tint\toutput\n" \
  "socketHandle\tint\t\tinput\ngroup\t\t\tstring\tinput\ninterfaceAddress\tstring\tinput\n"
#define KUVOLEAVE_USAGE                                                              \
  "\nok = Kuvoleave(socketHandle, group[, interfaceAddress])\nok\t\t\t\tint\toutput\n" \
  "socketHandle\tint\t\tinput\ngroup\t\t\tstring\tinput\ninterfaceAddress\tstring\tinput\n"

#endif  // KUVO_MEMBERSHIP_H
