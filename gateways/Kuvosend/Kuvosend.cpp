// bytes = Kuvosend(socketHandle, IP, port, data): sends any value as one
// message. A real int8 vector travels as its bytes, any other value as its
// serialized stream; a two-byte marker tells the receiver which.
// bytes = Kuvosend(socketHandle, IP, port, data, 'raw'): sends the bytes of a
// real numeric, logical or char array as exactly one datagram, nothing added.
#include <cctype>

#include "gateway.h"
#include "kuvo.h"
#include "raw_datagram.h"
#include "value_codec.h"

#if defined(KUVO_HOST_MATLAB)
extern "C" bool utIsInterruptPending(void);
#else
#include "quit.h"
#endif

using namespace kuvo::gateway;

namespace {
// The payloads of this plug-in's calls; freed when the plug-in is unloaded.
PayloadBuffer payloadBuffer;

// Asked by the core while a send waits for a slow Kuvo receiver: Ctrl-C ends
// the send. It only looks; nothing may throw through the core.
bool keepSending(void*) {
#if defined(KUVO_HOST_MATLAB)
  return !utIsInterruptPending();
#else
  return octave_signal_caught == 0;
#endif
}

// The address text as a zero-terminated text in host-managed memory.
char* addressOf(const mxArray* value) {
  const size_t size = mxGetNumberOfElements(value) + 1;
  char* ip = static_cast<char*>(mxCalloc(size, 1));
  if (!ip) mexErrMsgIdAndTxt("Kuvosend:memory", "Not enough memory to send the value");
  mxGetString(value, ip, static_cast<mwSize>(size));
  return ip;
}

bool isRawFlag(const mxArray* value) {
  char text[4] = {};
  if (!mxIsChar(value) || mxGetNumberOfElements(value) != 3 || mxGetString(value, text, sizeof text) != 0)
    return false;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text[0] == 'r' && text[1] == 'a' && text[2] == 'w';
}

// The bytes of `value` as one datagram; raises an error for a value that has
// no such bytes. The caller mxFree's `text` of the result.
RawDatagram rawBytesOrError(const mxArray* value) {
  const RawDatagram d = rawDatagramOf(value);
  switch (d.kind) {
    case RawKind::Bytes:
      break;
    case RawKind::Complex:
      mexErrMsgIdAndTxt("Kuvosend:Input3:complex",
                        "A complex value cannot be sent raw: send its real and imaginary "
                        "parts, e.g. [real(x); imag(x)]");
      break;
    case RawKind::Sparse:
      mexErrMsgIdAndTxt("Kuvosend:Input3:sparse",
                        "A sparse array cannot be sent raw: send full(x)");
      break;
    case RawKind::Container:
      mexErrMsgIdAndTxt("Kuvosend:Input3:container",
                        "A %s cannot be sent raw: only numeric, logical and char arrays have "
                        "raw bytes (send it without 'raw' to have it serialized)",
                        mxGetClassName(value));
      break;
    case RawKind::BadText:
      mexErrMsgIdAndTxt("Kuvosend:Input3:text",
                        "The text cannot be sent raw: it holds a lone surrogate");
      break;
    case RawKind::TooLarge:
      mexErrMsgIdAndTxt("Kuvosend:Input3:datagramSize",
                        "A raw datagram holds at most 65507 bytes; this value has %llu",
                        static_cast<unsigned long long>(d.length));
      break;
  }
  return d;
}

// Raises "Kuvosend:Input" (or `id`) with `what` and the usage text.
void usageError(const char* id, const char* what) {
  mexErrMsgIdAndTxt(id, "%s\n%s\n%s", what, KUVOSEND_USAGE, KUVOSEND_NOTE);
}

void checkArguments(int nlhs, int nrhs, const mxArray* prhs[]) {
  if (nrhs != 4 && nrhs != 5) usageError("Kuvosend:Input", "Four input parameters are required");
  if (nrhs == 5 && !isRawFlag(prhs[4]))
    usageError("Kuvosend:Input", "The fifth input parameter must be 'raw'");
  if (nlhs > 1) usageError("Kuvosend:Output", "Just one output parameter is allowed");
  if (!isHandle(prhs[0]))
    usageError("Kuvosend:Input", "The first input parameter must be an integer handle");
  if (!mxIsChar(prhs[1]) || mxIsEmpty(prhs[1]))
    usageError("Kuvosend:Input", "The second input parameter must be a string");
  if (!mxIsNumeric(prhs[2]))
    usageError("Kuvosend:Input", "The third input parameter must be an integer");
}

// The value's message payload in the kept buffer; warns when it is
// serialized and raises an error when it cannot be sent.
Payload payloadOrError(const mxArray* value) {
  Payload payload = encodePayload(value, payloadBuffer);
  switch (payload.encoding) {
    case Encoding::Raw:
      break;
    case Encoding::Serialized:
      mexWarnMsgIdAndTxt("Kuvosend:Input3:serialize",
                         "The fourth input parameter is not an int8 array and thus will be "
                         "converted to serialized matlab stream\n%s\n%s",
                         KUVOSEND_USAGE, KUVOSEND_NOTE);
      break;
    case Encoding::Unsupported:
      mexErrMsgIdAndTxt("Kuvosend:Input3:unsupported",
                        "The fourth input parameter cannot be serialized: %s\n%s\n%s",
                        payload.what, KUVOSEND_USAGE, KUVOSEND_NOTE);
      break;
    case Encoding::TooLarge:
      usageError("Kuvosend:Input3:size",
                 "The fourth input parameter is too large: a message holds at most "
                 "2147483647 bytes");
      break;
    case Encoding::NoMemory:
      mexErrMsgIdAndTxt("Kuvosend:memory", "Not enough memory to send the value");
      break;
  }
  return payload;
}

double sendRawDatagram(uint64_t handle, const mxArray* prhs[]) {
  const RawDatagram d = rawBytesOrError(prhs[3]);
  char* ip = addressOf(prhs[1]);
  const int sent = KuvosendDatagram(handle, ip, portOf(prhs[2]), d.bytes, static_cast<int>(d.length));
  mxFree(ip);
  if (d.text) mxFree(d.text);
  return sent;
}

// The payload lives in the kept buffer and the address text is host-managed,
// so an error or a warning turned into an error leaks nothing. A call that
// raised may have left more than the buffer keeps.
double sendMessage(uint64_t handle, const mxArray* prhs[]) {
  payloadBuffer.trim();
  const Payload payload = payloadOrError(prhs[3]);
  char* ip = addressOf(prhs[1]);
  KuvoSetInterruptCheck(&keepSending, nullptr);
  const int sent = KuvosendBytes(handle, ip, portOf(prhs[2]), payload.bytes,
                                 static_cast<int>(payload.length));
  KuvoSetInterruptCheck(nullptr, nullptr);
  payloadBuffer.trim();
  mxFree(ip);
  return sent;
}
}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  registerExitHook();
  checkArguments(nlhs, nrhs, prhs);
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  const uint64_t handle = handleOf(prhs[0]);
  if (nrhs == 5) {
    *mxGetPr(plhs[0]) = sendRawDatagram(handle, prhs);
    return;
  }
  *mxGetPr(plhs[0]) = sendMessage(handle, prhs);
#if !defined(KUVO_HOST_MATLAB)
  // Octave raises a pending interrupt here, as an error that returns to the
  // prompt; MATLAB stops the program itself once the plug-in returns.
  octave_quit();
#endif
}
