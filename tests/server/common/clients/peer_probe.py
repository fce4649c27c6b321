"""Sends each probe's request to the agent and tells what came back, one line per probe.

Usage: peer_probe.py PROBES.json (run with /usr/bin/python3)
PROBES.json holds a list of {"name", "host", "port", "transport": "http"|"https"|"ws", "request"}:
for "ws", "request" is the text of one message sent after the opening handshake. A probe's line
is its name, a tab, and "closed" when the connection ended before a byte reached the client,
"answered <first bytes>" when something did, or "open" when nothing happened within the wait.
"""
import base64
import json
import os
import socket
import ssl
import sys

# Waits are nominal times multiplied by the tests' time factor (larger under the sanitizers).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


def ws_bytes(host, port, message):
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode()
    payload = message.encode()
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        frame = bytes([0x81, 0x80 | length])
    elif length < 65536:
        frame = bytes([0x81, 0x80 | 126]) + length.to_bytes(2, "big")
    else:
        frame = bytes([0x81, 0x80 | 127]) + length.to_bytes(8, "big")
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + frame + mask + masked


def probe(p):
    host = p["host"]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(10 * SCALE)
    sock.connect((host, p["port"]))
    received = b""
    try:
        if p["transport"] == "https":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock, server_hostname="localhost")
        if p["transport"] == "ws":
            data = ws_bytes(host, p["port"], p["request"])
        else:
            data = p["request"].encode()
        sock.sendall(data)
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            received += chunk
            if len(received) >= 64:
                break
    except socket.timeout:
        return "answered " + received[:40].hex() if received else "open"
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        sock.close()
    return "answered " + received[:40].hex() if received else "closed"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        probes = json.load(f)
    for p in probes:
        print("%s\t%s" % (p["name"], probe(p)), flush=True)


main()
