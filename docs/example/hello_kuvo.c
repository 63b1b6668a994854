/* hello_kuvo: opens a socket on a free port, sends one message to itself
 * over loopback and prints what arrives. Exit status 0 when it arrived. */
#include <stdio.h>

#include <kuvo.h>

static bool printMessage(const char* data, uint32_t length, uint32_t index, uint32_t remaining,
                         void* userValue) {
    (void)index;
    (void)remaining;
    printf("received %u bytes: %.*s\n", (unsigned)length, (int)length, data);
    *(int*)userValue += 1;
    return true;
}

int main(void) {
    uint64_t socket = Kuvoinit(0);
    if (socket == UINT64_MAX) {
        fprintf(stderr, "hello_kuvo: no socket (socket error %d)\n", lastSocketError());
        return 1;
    }
    KuvoStats stats;
    Kuvostats(socket, &stats);

    int received = 0;
    uint64_t queued = 0;
    if (Kuvosend(socket, "127.0.0.1", (int)stats.port, "hello, Kuvo") < 0) {
        fprintf(stderr, "hello_kuvo: send failed (socket error %d)\n", lastSocketError());
    } else if (Kuvowait(&socket, 1, 2.0, &queued) > 0) {
        Kuvorecv(socket, UINT64_MAX, printMessage, NULL, NULL, &received);
    }
    Kuvoclose(socket);
    releaseUDP();
    if (received == 0) fprintf(stderr, "hello_kuvo: nothing arrived within 2 s\n");
    return received > 0 ? 0 : 1;
}
