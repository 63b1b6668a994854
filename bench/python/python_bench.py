#!/usr/bin/env python3
"""Kuvo for Python against the C level of the same transfers.

    python_bench.py BUILD_DIR [REPS]

Prints table rows of bench/run.sh (figure 8):
  8a  a 10 MB float64 array from Python to an Octave process and back, against
      twice the C-level transfer (kuvo_bench transfer) of the same bytes;
  8b  small dicts sent from Python at full speed to a receiving process,
      against KuvosendBytes of the same bytes;
  8c  the value codec as send and recv use it, against SciPy's MAT v5
      support (savemat + loadmat) on the same values.
Medians of REPS runs (default 5). Progress goes to standard error.
"""

import io
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

import kuvo  # noqa: E402
from kuvo._decode import decode_buffer  # noqa: E402
from kuvo._encode import encode_payload  # noqa: E402

DICTS = 20000


def progress(text):
    print(text, file=sys.stderr, flush=True)


def row(figure, what, kuvo_value, baseline, ratio, target, met):
    print(f"| {figure} | {what} | {kuvo_value} | {baseline} | {ratio} | {target} | {met} |", flush=True)


def c_level(bench, size, count):
    """Seconds of `kuvo_bench transfer` of `count` messages of `size` bytes,
    None when not every message arrived intact."""
    out = subprocess.run([str(bench), "transfer", f"size={size}", f"count={count}"],
                         capture_output=True, text=True, timeout=120).stdout
    found = re.search(r"intact (\d+) .*?, ([\d.]+) s,", out)
    if found is None or int(found.group(1)) < count:
        return None
    return float(found.group(2))


def c_level_runs(bench, size, count, reps, what):
    """The times of the C-level runs that arrived intact."""
    times = []
    for r in range(reps):
        seconds = c_level(bench, size, count)
        progress(f"{what} #{r + 1}: " + ("lost" if seconds is None else f"{seconds * 1e3:.1f} ms"))
        if seconds is not None:
            times.append(seconds)
    return times


def matrix():
    """The 10 MB matrix of the Octave figure, in NumPy."""
    n = 1250 * 1000
    return (np.mod(np.arange(n) * 7919, 100003) / 7).reshape((1250, 1000), order="F")


def receive_one(sock, timeout):
    got = sock.recv(1, timeout=timeout)
    if not got:
        raise RuntimeError("nothing came back in time")
    return got[0]


def round_trip(build, reps):
    value = matrix()
    payload = len(kuvo.encode(value)) + 2
    octave = os.environ.get("KUVO_OCTAVE", "octave-cli")
    with kuvo.Socket() as sock:
        call = (f"addpath('{build / 'mex'}'); addpath('{Path(__file__).parent}'); "
                f"octave_echo({sock.port})")
        peer = subprocess.Popen([octave, "--no-gui", "--norc", "--quiet", "--eval", call])
        times, lost = [], 0
        try:
            peer_port = receive_one(sock, 30).port
            for r in range(reps):
                start = time.perf_counter()
                sock.send("127.0.0.1", peer_port, value)
                back = sock.recv(1, timeout=10)
                if not back:  # a datagram was lost on the way: the run does not count
                    lost += 1
                    progress(f"python round trip #{r + 1}: lost ({sock.stats()})")
                    continue
                times.append(time.perf_counter() - start)
                assert np.array_equal(back[0].value, value), "the matrix came back altered"
                progress(f"python round trip #{r + 1}: {times[-1] * 1e3:.1f} ms")
            sock.send("127.0.0.1", peer_port, "stop")
        finally:
            try:
                peer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                peer.kill()
    baseline = [2 * t for t in c_level_runs(build / "bench" / "kuvo_bench", payload, 1, reps,
                                             "C-level transfer")]
    if not times or not baseline:
        row("8a", "Python: 10 MB double matrix to Octave and back", "-", "-", "-", "<= 1.5",
            f"not measured: {reps - len(times)} of {reps} Python runs and {reps - len(baseline)} "
            f"of {reps} C-level runs lost a datagram")
        return
    py, c = statistics.median(times), statistics.median(baseline)
    row("8a", f"Python: 10 MB double matrix to Octave and back ({payload} bytes each way; "
        f"{lost} of {reps} runs lost)",
        f"{py * 1e3:.1f} ms", f"{c * 1e3:.1f} ms (C-level, twice; {len(baseline)} of {reps} intact)",
        f"{py / c:.2f}", "<= 1.5",
        "yes" if py / c <= 1.5 else "no")
    # Python's own share of a round trip: what send and recv do besides the
    # core's transfer.
    own = statistics.median(best_of(1, lambda: send_and_recv_work(value)) for _ in range(reps))
    row("8a", "Python's own work in that round trip (encode, copy out of the core, decode)", f"{own * 1e3:.1f} ms",
        f"{c * 1e3:.1f} ms (C-level, twice)", f"{own / c:.2f}", "-", "-")


def small_dict(i):
    return {"id": i, "name": f"sensor-{i % 10000:04d}", "values": np.arange(16.0) * i}


def receiver_role(sender_port, count):
    """The receiving process of 8b: counts the dicts that arrive intact."""
    with kuvo.Socket() as sock:
        sock.send("127.0.0.1", sender_port, "ready")
        got, deadline = 0, time.monotonic() + 60
        while got < count and time.monotonic() < deadline:
            for msg in sock.recv(timeout=0.5):
                got += isinstance(msg.value, dict)
        print(got, flush=True)


def dict_rate(build, reps):
    payload = len(kuvo.encode(small_dict(1234))) + 2
    rates, arrived = [], []
    with kuvo.Socket() as sock:
        for r in range(reps):
            receiver = subprocess.Popen([sys.executable, __file__, "receive", str(sock.port), str(DICTS)],
                                        stdout=subprocess.PIPE, text=True)
            port = receive_one(sock, 30).port
            start = time.perf_counter()
            for i in range(DICTS):
                sock.send("127.0.0.1", port, small_dict(i))
            rates.append(DICTS / (time.perf_counter() - start))
            arrived.append(int(receiver.communicate(timeout=90)[0]))
            progress(f"python dicts #{r + 1}: {rates[-1]:.0f}/s, {arrived[-1]} of {DICTS} arrived")
    c_rates = [DICTS / t for t in c_level_runs(build / "bench" / "kuvo_bench", payload, DICTS, reps,
                                               f"C-level sends of {payload} bytes")]
    py, c = statistics.median(rates), statistics.median(c_rates or [float("nan")])
    row("8b", f"Python: small dicts sent at full speed ({payload} bytes; {min(arrived)} of {DICTS} arrived at worst)",
        f"{py:.0f}/s", f"{c:.0f}/s (KuvosendBytes)", f"{c / py:.2f}", ">= 10000/s",
        "yes" if py >= 10000 else "no")


def send_and_recv_work(value):
    """What send and recv do with a value besides the core's transfer: encode
    it into the payload, copy the message out of the core, decode it in place."""
    payload = encode_payload(value, b"\0S")
    received = bytearray(payload)
    return decode_buffer(received, len(received) - 2)


def codec_work(value):
    """Encoding a value as send does and decoding the payload in place."""
    payload = encode_payload(value, b"\0S")
    return decode_buffer(payload, len(payload) - 2)


def best_of(reps, action):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def codec(reps):
    """The codec of send and recv against scipy.io.savemat and loadmat."""
    try:
        import scipy.io
    except ImportError:
        return
    rows = []
    for name, value, scipy_value, n in [("10 MB matrix", matrix(), matrix(), 10),
                                        ("small dict", small_dict(7), small_dict(7), 2000)]:
        stream = kuvo.encode(value)
        def our_round():
            for _ in range(n):
                codec_work(value)
        ours = best_of(reps, our_round) / n

        def scipy_round():
            for _ in range(n):
                f = io.BytesIO()
                scipy.io.savemat(f, {"v": scipy_value})
                f.seek(0)
                scipy.io.loadmat(f)
        theirs = best_of(reps, scipy_round) / n
        rows.append(f"{name} {len(stream)} B: {ours * 1e6:.0f} us vs SciPy {theirs * 1e6:.0f} us")
        progress(rows[-1])
        row("8c", f"Python: encode + decode of a {name}", f"{ours * 1e6:.0f} us",
            f"{theirs * 1e6:.0f} us (SciPy savemat + loadmat)", f"{ours / theirs:.2f}", "-", "-")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "receive":
        receiver_role(int(sys.argv[2]), int(sys.argv[3]))
        return
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build-bench").resolve()
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    os.environ.setdefault("KUVO_LIBRARY", str(build / "core" / "libKuvo.so.0"))
    round_trip(build, reps)
    dict_rate(build, reps)
    codec(reps)


if __name__ == "__main__":
    main()
