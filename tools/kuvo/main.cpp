// kuvo: a command-line peer for Kuvo links, for debugging them and for
// feeding Kuvo from scripts and other languages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "kuvo.h"

namespace kuvo::cli {

// Holds the tool's entry point and shared pieces: main reads the command word, answers --help and
// --version itself, and for listen or send parses the remaining arguments, installs the stop
// handlers and runs the command. The handlers only store the signal number in stopSignal, which
// the commands poll. EngineScope's destructor closes all sockets and then releases the engine, and
// socketErrorText maps Windows Sockets codes to short texts. kUsage is the help text, whose exit
// statuses match ExitCode and exitCodeForSignal.
volatile std::sig_atomic_t stopSignal = 0;

namespace {

// Only stores the number, one of the few things a signal handler may do; the commands clean up on
// their own.
void onStopSignal(int signal) { stopSignal = signal; }

}  // namespace

void installStopHandlers() {
#if defined(_WIN32)
    // Ctrl+C and Ctrl+Break reach the program as SIGINT; SIGTERM is raised
    // only from within. Standard input and output carry bytes unchanged.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGBREAK, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // Binary mode keeps Windows from translating line endings, so message bytes pass through
    // standard input and output unchanged.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // No SA_RESTART: a blocking read of standard input returns EINTR, so the
    // command sees the flag at once.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // An empty mask blocks no other signals while the handler runs.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output pipe shows as EPIPE on the write, which is reported.
    signal(SIGPIPE, SIG_IGN);
#endif
}

// Sockets are closed first, then the engine with its queues is released.
EngineScope::~EngineScope() {
    KuvocloseALL();
    releaseUDP();
}

// A linear search of the table: 10048 gives "address already in use (socket error 10048)", a code
// not in the table only "socket error N".
std::string socketErrorText(int code) {
    struct Known {
        int code;
        const char* text;
    };
    static const Known known[] = {
        {0, "no error recorded"},
        {8, "no room for another socket"},
        {10013, "permission denied"},
        {10022, "invalid argument"},
        {10024, "too many open sockets"},
        {10035, "the socket would block"},
        {10038, "not an open socket"},
        {10040, "message too long"},
        {10047, "address family not supported"},
        {10048, "address already in use"},
        {10049, "address not available"},
        {10051, "network unreachable"},
        {10054, "connection reset"},
        {10055, "no buffer space"},
        {10061, "connection refused"},
        {10065, "host unreachable"},
        {10093, "socket library not started"},
    };
    for (const Known& k : known) {
        if (k.code == code) return std::string(k.text) + " (socket error " + std::to_string(code) + ")";
    }
    return "socket error " + std::to_string(code);
}

}  // namespace kuvo::cli

namespace {

using namespace kuvo::cli;

// The exit statuses listed here must stay in step with ExitCode and exitCodeForSignal: 128 plus
// the signal number.
const char kUsage[] =
    "Usage: kuvo listen PORT [--count N] [--timeout SECONDS] [--out DIR | --stdout] [--show] [--stats]\n"
    "                        [--join GROUP] [--share] [--no-recovery]\n"
    "       kuvo send HOST PORT [FILE|-] [--from-port P] [--raw] [--broadcast] [--no-recovery]\n"
    "       kuvo --help | --version\n"
    "\n"
    "A command-line peer for Kuvo: receives and sends Kuvo messages over UDP.\n"
    "\n"
    "kuvo listen PORT\n"
    "  Opens a UDP socket on PORT (every local IPv4 and IPv6 address) and prints\n"
    "  one line per message received:\n"
    "      INDEX ADDRESS PORT LENGTH MARKER [FILE] [VALUE]\n"
    "  INDEX counts from 1, ADDRESS and PORT are the sender's, LENGTH is in bytes.\n"
    "  MARKER is int8 or serialized when the message ends in 0x00 '8' or 0x00 'S'\n"
    "  (the ending of values sent from MATLAB and Octave), and none otherwise.\n"
    "  FILE is where the message was written (--out). Once the socket is open,\n"
    "  \"kuvo: listening on port PORT\" goes to standard error.\n"
    "    --count N          stop after N messages\n"
    "    --timeout SECONDS  stop when SECONDS have passed (fractions allowed)\n"
    "    --out DIR          write message n to DIR/msg-<n>.bin; DIR is created\n"
    "    --stdout           write the bytes of each message to standard output,\n"
    "                       one after the other; the lines go to standard error\n"
    "    --show             describe each value sent from MATLAB or Octave as\n"
    "                       VALUE: class, size and small contents, such as\n"
    "                       double 1000x8, char 1x5 'hello', struct 1x1 {t, data};\n"
    "                       \"unreadable stream (N bytes)\" when it is no valid value\n"
    "    --stats            on exit, print the socket's counters to standard error\n"
    "                       (see docs/missing-values.md)\n"
    "    --no-recovery      send Kuvo senders no flow control or repair requests:\n"
    "                       what arrives is what the sender sent, as with any\n"
    "                       other receiver\n"
    "    --join GROUP       also receive the IPv4 or IPv6 multicast GROUP\n"
    "    --share            share PORT with other programs that ask for it too\n"
    "                       (so that several receive one group on one port)\n"
    "  Without --count and --timeout it runs until interrupted.\n"
    "\n"
    "kuvo send HOST PORT [FILE|-]\n"
    "  Sends FILE, or standard input when FILE is - or absent, as one message to\n"
    "  HOST and PORT, and prints the byte count that Kuvo reports. HOST is a\n"
    "  numeric IPv4 or IPv6 address or a host name. Messages over 1000 bytes\n"
    "  travel in fragments; the largest message is 2147483647 bytes.\n"
    "    --from-port P      send from local port P (default: any free port)\n"
    "    --no-recovery      send fire and forget: no waiting for a Kuvo receiver's\n"
    "                       credit and no repair of lost fragments\n"
    "    --raw              send exactly the bytes as one datagram, no fragments\n"
    "                       (for devices; at most 65507 bytes)\n"
    "    --broadcast        allow HOST to be a broadcast address\n"
    "\n"
    "Exit status:\n"
    "  0    done: the message was sent, or --count messages arrived\n"
    "  1    runtime failure (socket, file or send failed)\n"
    "  2    usage error\n"
    "  3    listen: the timeout passed first\n"
    "  130  interrupted by SIGINT, 143 by SIGTERM\n";

// Every usage error exits with 2 after a hint to run --help.
int usageError(const std::string& message) {
    std::fprintf(stderr, "kuvo: %s\nTry 'kuvo --help' for more information.\n", message.c_str());
    return kExitUsage;
}

int printUsage() {
    std::fputs(kUsage, stdout);
    // A failed flush, such as a closed standard output, turns help into a failure exit.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    // With no command word there is nothing to dispatch: usage error, status 2.
    if (argc < 2) return usageError("missing command (listen or send)");
    const std::string command = argv[1];
    // The options parsers see only the arguments after the command word.
    const std::vector<std::string> args(argv + 2, argv + argc);

    if (command == "--help" || command == "-h" || command == "help") return printUsage();
    if (command == "--version") {
        std::printf("kuvo %s\n", KUVO_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
    }

    std::string error;
    if (command == "listen") {
        ListenOptions options;
        switch (parseListen(args, options, error)) {
        // Help asked for among a command's arguments prints the same full usage text.
        case Parsed::Help: return printUsage();
        case Parsed::Error: return usageError(error);
        case Parsed::Ok: break;
        }
        // Installed only after parsing succeeds, so a signal before this point ends the process
        // the default way.
        installStopHandlers();
        return runListen(options);
    }
    if (command == "send") {
        SendOptions options;
        switch (parseSend(args, options, error)) {
        case Parsed::Help: return printUsage();
        case Parsed::Error: return usageError(error);
        case Parsed::Ok: break;
        }
        installStopHandlers();
        return runSend(options);
    }
    // Any other first word, including an unknown option, is a usage error naming it.
    return usageError("unknown command '" + command + "' (expected listen or send)");
}
