/*
 * Joins or leaves a multicast group for Kuvojoin and Kuvoleave: changeMembership checks the
 * arguments, copies the group and the optional interface address into host-managed texts, calls
 * the MembershipCall's core function and, when that reports failure, turns the core's last socket
 * error into a MATLAB error. Its identifier is the call's name, a colon and a category. The
 * MembershipCall alone makes the two plug-ins differ: its name prefixes identifiers, its usage
 * ends argument errors, and join picks the wording of an unavailable-address error.
 */
#include "membership.h"

#include <cstdio>

#include "gateway.h"
#include "kuvo.h"

namespace kuvo::gateway {

namespace {

// Socket error codes of the core (Windows Sockets numbering).
constexpr int kNotSocket = 10038;
constexpr int kInvalid = 10022;
constexpr int kAddressInUse = 10048;
constexpr int kAddressUnavailable = 10049;

// "<function>:<category>" in `out`: a fixed buffer, since an error leaves
// the plug-in without running destructors.
struct Identifier {
  // Holds name, colon and category; snprintf cuts anything past 47 characters and still ends the
  // text with a zero, e.g. "Kuvoleave:interface" needs 20 bytes.
  char text[48];
  Identifier(const MembershipCall& call, const char* category) {
    std::snprintf(text, sizeof text, "%s:%s", call.name, category);
  }
};

// A char argument as a zero-terminated text in host-managed memory.
char* textOf(const mxArray* value) {
  // One byte more than the element count for the terminator: the group 'ff02::1' has 7 elements
  // and gets 8 bytes.
  const size_t size = mxGetNumberOfElements(value) + 1;
  char* text = static_cast<char*>(mxCalloc(size, 1));
  mxGetString(value, text, static_cast<mwSize>(size));
  return text;
}

// Raises the error that says why the core refused; never returns.
void refused(const MembershipCall& call, int code, const char* group, const char* iface) {
  // A null or empty interface means any interface, and the interface phrase then drops out of the
  // member messages.
  const bool anyInterface = iface == nullptr || iface[0] == '\0';
  switch (code) {
    case kInvalid:
      mexErrMsgIdAndTxt(Identifier(call, "group").text,
                        "'%s' is no multicast group address (IPv4 224.0.0.0 to 239.255.255.255, "
                        "IPv6 ff00::/8)", group);
      break;
    case kAddressInUse:
      mexErrMsgIdAndTxt(Identifier(call, "member").text, "The socket is already a member of group '%s'%s%s",
                        group, anyInterface ? "" : " on the interface with the address ",
                        anyInterface ? "" : iface);
      break;
    case kAddressUnavailable:
      // The same code reads differently for a join, where the interface is looked up, and for a
      // leave, where the membership itself may be missing.
      if (call.join) {
        mexErrMsgIdAndTxt(Identifier(call, "interface").text,
                          "No interface has the address '%s' (or no interface can reach group '%s')",
                          anyInterface ? "" : iface, group);
      } else {
        mexErrMsgIdAndTxt(Identifier(call, "member").text,
                          "The socket is not a member of group '%s'%s%s (or no interface has that "
                          "address)", group, anyInterface ? "" : " on the interface with the address ",
                          anyInterface ? "" : iface);
      }
      break;
    case kNotSocket:
      mexErrMsgIdAndTxt(Identifier(call, "socket").text, "The handle is no open socket of Kuvo");
      break;
    default:
      mexErrMsgIdAndTxt(Identifier(call, "socket").text, "Failed to change the group membership! error code %i",
                        code);
      break;
  }
}

}  // namespace

void changeMembership(const MembershipCall& call, int nlhs, mxArray* plhs[], int nrhs,
                      const mxArray* prhs[]) {
  // Comes before every check, so the core's engine is torn down at exit even when the first call
  // fails on its arguments.
  registerExitHook();
  const Identifier input(call, "Input");
  if (nrhs != 2 && nrhs != 3) {
    mexErrMsgIdAndTxt(input.text, "Two or three input parameters are required%s", call.usage);
    return;
  }
  if (nlhs > 1) {
    mexErrMsgIdAndTxt(Identifier(call, "Output").text,
                      "Just one output parameter is allowed%s", call.usage);
    return;
  }
  if (!isHandle(prhs[0])) {
    mexErrMsgIdAndTxt(input.text, "The first input parameter must be an integer handle%s", call.usage);
    return;
  }
  if (!mxIsChar(prhs[1]) || mxIsEmpty(prhs[1])) {
    mexErrMsgIdAndTxt(input.text, "The second input parameter must be a string%s", call.usage);
    return;
  }
  // An empty value of any class passes as "no interface"; only a char value is read as one.
  if (nrhs == 3 && !mxIsChar(prhs[2]) && !mxIsEmpty(prhs[2])) {
    mexErrMsgIdAndTxt(input.text, "The third input parameter must be a string%s", call.usage);
    return;
  }
  // The result exists before the core call; when refused raises, the host drops it along with the
  // texts.
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  char* group = textOf(prhs[1]);
  char* iface = nrhs == 3 && mxIsChar(prhs[2]) ? textOf(prhs[2]) : nullptr;
  // The core's last socket error is read at once, before any other core call can replace it.
  if (call.core(handleOf(prhs[0]), group, iface) != 0) refused(call, lastSocketError(), group, iface);
  *mxGetPr(plhs[0]) = 1;
  // Reached only on success; after an error the host frees the mxCalloc'ed texts itself.
  mxFree(group);
  if (iface) mxFree(iface);
}

}  // namespace kuvo::gateway
