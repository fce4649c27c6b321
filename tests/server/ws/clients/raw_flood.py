"""Raw clients that announce large requests and send them, or never end their head, each on a
connection of its own, for as long as the agent keeps the connection or SECONDS pass.

Usage: raw_flood.py MODE PORT COUNT ORIGIN SECONDS
  MODE: http-body (Content-Length 16 MiB, the body sent in slices), https-body (the same over
  TLS), ws-frame (one WebSocket frame announced at 16 MiB, its payload sent in slices),
  ws-message (one whole 16 MiB WebSocket message, sent at once), head (a header block that never
  ends). "OPEN <count>" is printed once every connection has sent its head (or handshake),
  "SENDING <count>" once each has begun to send what follows it (or was refused), "DECIDED <n>" as
  the n-th connection is refused or closed, then "RESULT refused=<n> closed=<n> open=<n>" once
  standard input is closed (the test has measured what it wanted meanwhile) or SECONDS have
  passed: refused connections got an answer (an HTTP status or a WebSocket reply) before the
  agent closed them, closed ones were closed without one, open ones were still being read.
(run with /usr/bin/python3)
"""
import base64
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
MiB = 1024 * 1024
SIZE = 16 * MiB - 64
SLICE = 256 * 1024
PAUSE = 0.02

mode, port, count, origin, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
deadline = time.monotonic() + seconds * SCALE
# Set when standard input closes: the flood ends then, whatever of SECONDS is left.
stopped = threading.Event()


def time_left():
    return 0.0 if stopped.is_set() else max(0.0, deadline - time.monotonic())


def watch_input():
    sys.stdin.buffer.read()
    stopped.set()
opened = threading.Semaphore(0)
sending = threading.Semaphore(0)
lock = threading.Lock()
said = threading.Lock()
outcome = {"refused": 0, "closed": 0, "open": 0}


def say(line):
    # One write per line, under a lock: print() from threads writes the text and its end apart,
    # and a test waiting for a whole line would miss one split by another thread's.
    with said:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


request_start = b'{"function":"signMSG","silent":true,"obj":"'


def connect():
    sock = socket.create_connection(("127.0.0.1", port), timeout=10 * SCALE)
    if mode == "https-body":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock, server_hostname="localhost")
    return sock


def handshake(sock):
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        part = sock.recv(4096)
        if not part:
            raise ConnectionError("no handshake answer")
        answer += part
    if not answer.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(answer[:100])


def frame_header(length):
    # Masked with a key of zeros: the payload goes as it is, with no work for this client.
    return bytes([0x81, 0x80 | 127]) + struct.pack(">Q", length) + b"\0\0\0\0"


def head():
    if mode in ("http-body", "https-body"):
        return (f"POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {SIZE}\r\n\r\n").encode() + request_start
    if mode in ("ws-frame", "ws-message"):
        return frame_header(SIZE) + request_start
    return f"POST /crypto/signMSG HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n".encode()


def answered(sock):
    """Whether the agent answered something before it closed the connection."""
    try:
        sock.settimeout(2 * SCALE)
        return len(sock.recv(4096)) > 0
    except (OSError, ssl.SSLError):
        return False


def run():
    sock = None
    result = "closed"
    first_slice = [True]

    def slice_sent():
        if first_slice[0]:
            first_slice[0] = False
            sending.release()
    try:
        sock = connect()
        if mode.startswith("ws-"):
            handshake(sock)
        sock.sendall(head())
        opened.release()
        sent = 0
        whole = mode == "ws-message"
        filler = (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 64 if mode == "head" else b"A" * SLICE
        while time_left() > 0 and (mode == "head" or sent < SIZE - len(request_start)):
            part = filler if mode == "head" else filler[:SIZE - len(request_start) - sent]
            slice_sent()
            sock.sendall(part)
            sent += len(part)
            # An answer before the whole was sent is a refusal.
            if select.select([sock], [], [], 0)[0]:
                break
            if not whole:
                time.sleep(PAUSE)
        # Sent whole (or refused, or the time is up): the agent keeps it, or refuses it.
        # Waits for an answer or the end, whichever comes first.
        while True:
            if select.select([sock], [], [], min(0.1, time_left()))[0]:
                result = "refused" if sock.recv(4096) else "closed"
                break
            if time_left() <= 0:
                result = "open"
                break
    except (OSError, ssl.SSLError, ConnectionError):
        if sock is not None and answered(sock):
            result = "refused"
        opened.release()
    finally:
        slice_sent()
        with lock:
            outcome[result] += 1
            # Each connection the agent has answered or closed, as it happens: a test waits for
            # those it expects before it lets the others go.
            if result != "open":
                say("DECIDED {}".format(outcome["refused"] + outcome["closed"]))
        # Kept open until the end, so what the agent keeps for it stays kept meanwhile.
        stopped.wait(time_left())
        if sock is not None:
            sock.close()


threading.Thread(target=watch_input, daemon=True).start()
threads = [threading.Thread(target=run, daemon=True) for _ in range(count)]
for thread in threads:
    thread.start()
for _ in range(count):
    opened.acquire()
say(f"OPEN {count}")
for _ in range(count):
    sending.acquire()
say(f"SENDING {count}")
for thread in threads:
    thread.join()
say("RESULT refused={refused} closed={closed} open={open}".format(**outcome))
# The stdin watcher may still hold its buffer's lock: end without the interpreter's shutdown.
os._exit(0)
