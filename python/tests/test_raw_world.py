"""Kuvo sockets among plain UDP programs, over loopback: datagrams of any
length arrive as bytes, send_datagram sends exactly the bytes given, and
group requests and bad raw data fail clearly while the socket works on."""

import socket

import numpy as np
import pytest

import kuvo
from test_socket import LOOPBACK, receive


@pytest.fixture
def plain():
    """A plain UDP socket on loopback."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LOOPBACK, 0))
    s.settimeout(5.0)
    yield s
    s.close()


def test_foreign_lengths_arrive_whole_and_go_back_exactly(plain):
    with kuvo.Socket() as sock:
        for n in (1001, 1042, 1044, 1206, 1600, 9000, 65507):
            data = bytes((i * 7 + n) % 256 for i in range(n))
            plain.sendto(data, (LOOPBACK, sock.port))
            [msg] = receive(sock, 1)
            assert msg.value == data and msg.port == plain.getsockname()[1]
            assert sock.send_datagram(msg.address, msg.port, msg.value) == n
            assert plain.recvfrom(70000)[0] == data


DATAGRAMS = [
    ("float32 array", np.float32([1.5, 2.5]), bytes.fromhex("0000c03f00002040")),
    ("big-endian uint16", np.array([1, 258], ">u2"), bytes.fromhex("00010102")),
    ("2-d array in C order", np.uint8([[1, 2], [3, 4]]), bytes([1, 2, 3, 4])),
    ("booleans", np.array([True, False]), bytes([1, 0])),
    ("str as UTF-8", "héllo", "héllo".encode()),
    ("bytes", b"\x00\x01\x02", b"\x00\x01\x02"),
    ("empty", b"", b""),
    ("largest", bytes(65507), bytes(65507)),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in DATAGRAMS], ids=[c[0] for c in DATAGRAMS])
def test_send_datagram_sends_exactly_the_bytes(plain, data, expected):
    with kuvo.Socket() as sock:
        assert sock.send_datagram(LOOPBACK, plain.getsockname()[1], data) == len(expected)
        got, source = plain.recvfrom(70000)
        assert got == expected and source[1] == sock.port


BAD = [
    ("too long", lambda s, p: s.send_datagram(LOOPBACK, p, bytes(65508)), ValueError),
    ("complex array", lambda s, p: s.send_datagram(LOOPBACK, p, np.zeros(2, complex)), TypeError),
    ("list", lambda s, p: s.send_datagram(LOOPBACK, p, [1, 2]), TypeError),
    ("unicast group", lambda s, p: s.join("10.0.0.1"), ValueError),
    ("group no address", lambda s, p: s.join("group"), ValueError),
    ("no such interface", lambda s, p: s.join("239.255.42.99", "10.99.99.99"), OSError),
    ("leaving a group not joined", lambda s, p: s.leave("239.255.42.99", LOOPBACK), OSError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_requests_fail_and_the_socket_works_on(plain, call, error):
    with kuvo.Socket() as sock:
        with pytest.raises(error):
            call(sock, plain.getsockname()[1])
        plain.sendto(b"still here", (LOOPBACK, sock.port))
        assert [m.value for m in receive(sock, 1)] == [b"still here"]


def test_join_twice_and_leave_twice():
    with kuvo.Socket() as sock:
        sock.join("239.255.42.99", LOOPBACK)
        with pytest.raises(OSError) as twice:
            sock.join("239.255.42.99", LOOPBACK)
        assert twice.value.errno == 10048
        sock.leave("239.255.42.99", LOOPBACK)
        with pytest.raises(OSError) as again:
            sock.leave("239.255.42.99", LOOPBACK)
        assert again.value.errno == 10049


def test_only_sharing_sockets_share_a_port():
    with kuvo.Socket(share_port=True) as first, kuvo.Socket(first.port, share_port=True) as second:
        assert second.port == first.port
        with pytest.raises(OSError) as taken:
            kuvo.Socket(first.port)
        assert taken.value.errno == 10048
    with kuvo.Socket() as alone:
        with pytest.raises(OSError):
            kuvo.Socket(alone.port, share_port=True)
