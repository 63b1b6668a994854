"""Sockets over loopback: raw and marked messages, large values, waiting,
iteration, counters, and bad input that must send nothing."""

import _thread
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kuvo
from conftest import same

LOOPBACK = "127.0.0.1"


def receive(sock, count, timeout=30.0):
    """Exactly `count` messages, or fewer when `timeout` seconds pass."""
    got, deadline = [], time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += sock.recv(count - len(got), timeout=min(1.0, max(0.0, deadline - time.monotonic())))
    return got


# How a message is sent, and the value it arrives as.
RAW_CASES = [
    ("plain bytes", "send_bytes", b"plain", b"plain"),
    ("plain bytes, fragmented", "send_bytes", bytes(range(256)) * 20, bytes(range(256)) * 20),
    ("int8 vector", "send", np.array([1, -2, 3], np.int8), np.array([1, -2, 3], np.int8)),
    ("empty int8 vector", "send", np.zeros(0, np.int8), np.zeros(0, np.int8)),
    ("bytes as int8", "send", b"\x00\xff" * 1500, np.frombuffer(b"\x00\xff" * 1500, np.int8)),
    ("value", "send", {"x": np.eye(40)}, {"x": np.eye(40)}),
]


@pytest.mark.parametrize("method, data, expected", [c[1:] for c in RAW_CASES], ids=[c[0] for c in RAW_CASES])
def test_messages_arrive_as_their_values(pair, method, data, expected):
    a, b = pair
    sent = getattr(a, method)(LOOPBACK, b.port, data)
    [msg] = receive(b, 1)
    assert same(msg.value, expected)
    assert len(msg.raw) == sent
    assert (msg.address, msg.port) == (LOOPBACK, a.port)


# int8 arrays as Kuvosend sends them: raw, marked '8', exactly when MATLAB
# sees a row, a column, a scalar or an empty array; serialized otherwise.
INT8_ARRAYS = [
    ("1x3 row", np.array([[1, -2, 3]], np.int8), True),
    ("column", np.array([[1], [-2], [3]], np.int8), True),
    ("scalar", np.int8(-5), True),
    ("0x3", np.zeros((0, 3), np.int8), True),
    ("3x1x1, a MATLAB column", np.arange(3, dtype=np.int8).reshape(3, 1, 1), True),
    ("matrix", np.array([[1, 2], [3, 4]], np.int8), False),
    ("1x1x5", np.arange(5, dtype=np.int8).reshape(1, 1, 5), False),
]


@pytest.mark.parametrize("value, raw", [c[1:] for c in INT8_ARRAYS], ids=[c[0] for c in INT8_ARRAYS])
def test_int8_arrays_travel_raw_as_from_kuvosend(pair, value, raw):
    a, b = pair
    sent = a.send(LOOPBACK, b.port, value)
    [msg] = receive(b, 1)
    assert bytes(msg.raw[-2:]) == (b"\x008" if raw else b"\x00S")
    if raw:
        assert sent == np.size(value) + 2
        assert same(msg.value, np.ravel(value, order="F"))
    else:
        assert same(msg.value, value)


def test_order_counts_and_ipv6(pair):
    a, b = pair
    for k in range(3):
        a.send("::1", b.port, k)
    first = receive(b, 2)
    rest = b.recv(timeout=5)
    assert [m.value for m in first + rest] == [0.0, 1.0, 2.0]
    assert first[0].address == "::1"
    assert b.recv() == [] and b.recv(count=0) == []


def test_threads_share_the_engine(pair):
    a, b = pair
    per_thread = 200

    def sender(tag):
        for k in range(per_thread):
            a.send(LOOPBACK, b.port, {"tag": tag, "k": k, "data": np.full(300, k)})

    threads = [threading.Thread(target=sender, args=(tag,)) for tag in ("x", "y")]
    for thread in threads:
        thread.start()
    got = receive(b, 2 * per_thread)
    for thread in threads:
        thread.join()
    for tag in ("x", "y"):
        values = [m.value for m in got if m.value["tag"] == tag]
        assert [v["k"] for v in values] == list(range(per_thread))
        assert all(np.array_equal(v["data"], np.full((1, 300), v["k"])) for v in values)


def test_fifty_megabyte_value(pair):
    """A 52000-fragment value sent at full speed arrives whole: the
    receiving engine keeps up with the sender."""
    a, b = pair
    value = {"big": np.arange(50 * 2**20 // 8, dtype=np.float64).reshape(1024, -1)}
    a.send(LOOPBACK, b.port, value)
    got = receive(b, 1, timeout=10)  # the send has returned: all is on its way
    assert got, f"the value did not arrive whole: {b.stats()}"
    assert np.array_equal(got[0].value["big"], value["big"])


def test_marked_message_without_a_value_comes_back_as_bytes(pair):
    a, b = pair
    a.send_bytes(LOOPBACK, b.port, b"not a stream\x00S")
    with pytest.warns(kuvo.KuvoWarning):
        [msg] = receive(b, 1)
    assert msg.value == b"not a stream\x00S"


def test_recv_times_out_empty(pair):
    _, b = pair
    started = time.monotonic()
    assert b.recv(timeout=0.3) == []
    assert time.monotonic() - started >= 0.25
    assert b.recv() == []


BAD_SENDS = [
    ("unsupported type", LOOPBACK, {1, 2}, TypeError),
    ("dict key not an identifier", LOOPBACK, {"not valid": 1}, ValueError),
    ("host name", "localhost", 1, ValueError),
    ("host not an address", "10.0.0", 1, ValueError),
    ("host not a text", 2130706433, 1, TypeError),
]


@pytest.mark.parametrize("host, value, error", [c[1:] for c in BAD_SENDS], ids=[c[0] for c in BAD_SENDS])
def test_bad_input_raises_and_sends_nothing(pair, host, value, error):
    a, b = pair
    with pytest.raises(error):
        a.send(host, b.port, value)
    assert a.stats()["messagesSent"] == 0
    assert b.recv(timeout=0.2) == []


@pytest.mark.parametrize("port", [-1, 65536, 1.5, "80"])
def test_bad_ports_refused(pair, port):
    a, _ = pair
    with pytest.raises(ValueError):
        a.send(LOOPBACK, port, 1)
    with pytest.raises(ValueError):
        kuvo.Socket(port)


@pytest.mark.parametrize("options, error", [
    ({"recovery": 1}, TypeError),
    ({"share_port": "yes"}, TypeError),
    ({"multicast_ttl": 256}, ValueError),
    ({"multicast_ttl": True}, ValueError),
    ({"multicast_loopback": 1}, TypeError),
])
def test_bad_options_refused(options, error):
    with pytest.raises(error):
        kuvo.Socket(0, **options)


def test_socket_without_recovery_works():
    with kuvo.Socket(recovery=False) as sock:
        sock.send(LOOPBACK, sock.port, np.eye(40))
        got = receive(sock, 1)
        assert len(got) == 1 and same(got[0].value, np.eye(40))
        # Fire and forget: no control datagram either way.
        stats = sock.stats()
        assert stats["controlSent"] == 0 and stats["controlReceived"] == 0


def test_recovery_counters_between_kuvo_sockets(pair):
    a, b = pair
    a.send(LOOPBACK, b.port, np.eye(100))  # 80 kB: fragments with feedback
    assert len(receive(b, 1)) == 1
    sent, received = a.stats(), b.stats()
    assert received["controlSent"] > 0 and sent["controlReceived"] > 0
    assert sent["peerWindow"] > 0 and sent["controlRejected"] == 0


def test_a_port_is_free_again_once_close_returns():
    """Rounds of open, close and reopen of one port without a pause; in every
    other round the socket received first, so the engine had taken it over."""
    with kuvo.Socket() as sock:
        port = sock.port
    for round in range(60):
        with kuvo.Socket(port) as sock:  # OSError 10048 while the port is still held
            if round % 2:
                sock.send_bytes(LOOPBACK, port, b"x")
                assert len(receive(sock, 1)) == 1
        assert sock.closed


# Values over the 2 GiB message limit, as views that take no memory of their
# own: each must be refused before its message is built.
OVERSIZE = textwrap.dedent("""
    import resource
    import numpy as np
    import kuvo

    with kuvo.Socket() as sock:
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * resource.getpagesize() + 2**30  # room for 1 GiB more
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        doubles = np.broadcast_to(np.float64(1.5), (300_000_000,))  # 2.4 GB
        cases = [
            ("double array", lambda: sock.send("127.0.0.1", sock.port, doubles)),
            ("inside a dict", lambda: sock.send("127.0.0.1", sock.port, {"x": [doubles]})),
            ("int8 vector", lambda: sock.send("127.0.0.1", sock.port, np.broadcast_to(np.int8(1), (2**31,)))),
            ("bytes", lambda: sock.send_bytes("127.0.0.1", sock.port, memoryview(doubles))),
        ]
        for what, send in cases:
            try:
                send()
                print(what, "was sent")
            except ValueError as error:
                print(what, "ValueError" if "2147483647" in str(error) else f"ValueError {error}")
            except Exception as error:
                print(what, type(error).__name__, error)
        print("sent", sock.stats()["messagesSent"])
""")


def test_oversize_values_are_refused_before_they_are_built():
    pytest.importorskip("resource")
    run = subprocess.run([sys.executable, "-c", OVERSIZE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["double array ValueError", "inside a dict ValueError",
                                       "int8 vector ValueError", "bytes ValueError", "sent 0"]


def test_closed_socket_refuses_everything(pair):
    a, b = pair
    a.close()
    a.close()
    for call in (lambda: a.send(LOOPBACK, b.port, 1), lambda: a.send_bytes(LOOPBACK, b.port, b"x"),
                 a.recv, a.stats):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert b.recv(timeout=0.2) == []


def test_failed_send_raises_oserror_with_the_socket_error(pair):
    a, _ = pair
    with pytest.raises(OSError) as failure:
        a.send(LOOPBACK, 0, 1)  # no datagram can go to port 0
    assert failure.value.errno == 10022  # WSAEINVAL
    assert a.stats()["sendFailures"] == 1


def test_stats_count_messages(pair):
    a, b = pair
    a.send(LOOPBACK, b.port, "one")
    a.send_bytes(LOOPBACK, b.port, b"two")
    assert b.wait(5)
    receive(b, 2)
    sent, received = a.stats(), b.stats()
    assert sent["messagesSent"] == 2 and received["messagesReceived"] == 2
    assert received["open"] is True and received["port"] == b.port
    assert received["queuedMessages"] == 0


def test_iteration_yields_messages_until_closed(pair):
    a, b = pair
    for k in range(3):
        a.send(LOOPBACK, b.port, k)
    closer = threading.Timer(1.0, b.close)
    closer.start()
    try:
        values = [msg.value for msg in b]  # ends when the timer closes b
    finally:
        closer.cancel()
    assert values == [0.0, 1.0, 2.0]


def test_ctrl_c_interrupts_a_wait(pair):
    _, b = pair
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in b:
                pass
    finally:
        timer.cancel()


# A send to a Kuvo receiver that never has room, with Python's own Ctrl-C.
HELD_SEND = textwrap.dedent("""
    import signal
    import sys
    import kuvo

    signal.signal(signal.SIGINT, signal.default_int_handler)
    with kuvo.Socket() as sock:
        try:
            sock.send_bytes("127.0.0.1", int(sys.argv[1]), bytes(1_000_000))
            print("sent")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)  # given back
""")


def _peer_lines(path, wanted, what, timeout=20.0):
    """The lines raw_peer has written once wanted(lines) holds (at most `timeout` s)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = path.read_text().splitlines()
        if wanted(lines):
            return lines
        time.sleep(0.01)
    pytest.fail(f"waited {timeout} s in vain for {what}")


@pytest.fixture
def slow_receiver(tmp_path):
    """raw_peer playing a Kuvo receiver that hardly has room, so that a send
    to it waits: (its port, its log, its process)."""
    program = os.environ.get("KUVO_RAW_PEER", "")
    if not os.path.isfile(program):
        pytest.skip("needs the test program raw_peer (KUVO_RAW_PEER)")
    log = tmp_path / "peer.txt"
    with open(log, "w") as out:
        peer = subprocess.Popen([program, "hold", "0", "60000"], stdout=out)
    try:
        ready = _peer_lines(log, lambda lines: lines[:1] and lines[0].startswith("ready "), "the receiver")
        yield int(ready[0].split()[1]), log, peer
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()


def test_ctrl_c_ends_a_send_that_waits_for_credit(slow_receiver):
    port, log, _ = slow_receiver
    child = subprocess.Popen([sys.executable, "-c", HELD_SEND, str(port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _peer_lines(log, lambda lines: "message 1000" in lines, "the first fragments at the receiver")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
        assert (out.split(), child.returncode) == (["KeyboardInterrupt", "True"], 0), err
        _peer_lines(log, lambda lines: "gone" in lines, "the notice that the message is gone")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_a_send_that_waits_for_credit_holds_up_no_other_call(slow_receiver, pair):
    port, log, peer = slow_receiver
    held, results = kuvo.Socket(), []
    sender = threading.Thread(target=lambda: results.append(
        held.send_bytes("127.0.0.1", port, bytes(1_000_000))))
    sender.start()
    try:
        _peer_lines(log, lambda lines: "message 1000" in lines, "the first fragments at the receiver")
        a, b = pair
        got = []

        def meanwhile():
            a.send("127.0.0.1", b.port, "meanwhile")
            got.extend(m.value for m in b.recv(timeout=10))
            got.append(b.stats()["open"])

        other = threading.Thread(target=meanwhile, daemon=True)
        other.start()
        other.join(timeout=20)
        assert got == ["meanwhile", True] and sender.is_alive()
    finally:
        peer.kill()
        peer.wait()
        sender.join(timeout=20)  # a receiver gone silent ends the send
        held.close()
    assert not sender.is_alive() and results == [1_000_000]


def test_missing_library_names_where_it_looked(monkeypatch):
    from kuvo import _library
    monkeypatch.setattr(_library, "_library", None)
    monkeypatch.setattr(_library, "_candidates", lambda: ["/nonexistent/libKuvo.so"])
    with pytest.raises(kuvo.LibraryNotFound, match="/nonexistent/libKuvo.so"):
        kuvo.Socket()
