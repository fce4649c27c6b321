"""Sends each message to a WebSocket server in turn and prints each reply on a line of its own.

Usage: ws_client.py URI MESSAGE... (run with /usr/bin/python3 and python3-websockets)
With ORVO_WS_REPLY_TIMES set, the milliseconds from each send to its reply go to standard error,
one "reply-ms N" line each. With ORVO_WS_ORIGIN set, the handshake carries it as its Origin, as a
page's would. ORVO_WS_REPLY_SECONDS is how long to wait for each reply (30 by default), scaled.
A MESSAGE "@oversize:PREFIX" is PREFIX filled up to 16 MiB and one byte (the agent's cap), which
no command line could carry; its answer is kept with the prefix alone as its request. A MESSAGE
"@file:PATH" is the text of that file (a large message), kept as sent.
"""
import asyncio
import json
import os
import sys
import time

import websockets

# Waits are nominal times multiplied by the tests' time factor (larger under the sanitizers).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


# Set by ctest for the end-to-end tests: every reply is kept for the check against the API schemas.
ANSWERS = os.environ.get("ORVO_ANSWER_LOG_DIR")
TIMES = os.environ.get("ORVO_WS_REPLY_TIMES")
ORIGIN = os.environ.get("ORVO_WS_ORIGIN")
REPLY_SECONDS = float(os.environ.get("ORVO_WS_REPLY_SECONDS", "30")) * SCALE


OVERSIZE = "@oversize:"
FROM_FILE = "@file:"
CAP = 16 * 1024 * 1024


def expanded(message):
    if message.startswith(FROM_FILE):
        with open(message[len(FROM_FILE):], encoding="utf-8") as f:
            return f.read()
    if not message.startswith(OVERSIZE):
        return message
    prefix = message[len(OVERSIZE):]
    return prefix + "x" * (CAP + 1 - len(prefix))


def keep(message, reply):
    if not ANSWERS:
        return
    os.makedirs(ANSWERS, exist_ok=True)
    # Named after the test binary that started this client, for the check of the error rows.
    try:
        program = os.path.basename(os.readlink("/proc/%d/exe" % os.getppid()))
    except OSError:
        program = "unknown"
    name = "ws-%s-%d.jsonl" % (program, os.getpid())
    with open(os.path.join(ANSWERS, name), "a", encoding="utf-8") as f:
        f.write(json.dumps({"transport": "ws", "request": message, "reply": reply}) + "\n")


def is_event(message):
    try:
        value = json.loads(message)
    except ValueError:
        return False
    return isinstance(value, dict) and set(value) == {"type", "data", "timestamp"}


async def main(uri, messages):
    async with websockets.connect(uri, open_timeout=10 * SCALE, max_size=None, origin=ORIGIN) as ws:
        for message in messages:
            if message.startswith(FROM_FILE):
                message = expanded(message)
            sent = time.monotonic()
            await ws.send(expanded(message))
            reply = await asyncio.wait_for(ws.recv(), REPLY_SECONDS)
            # Token events reach every client: one that comes first is not the reply.
            while is_event(reply):
                print("event " + reply, file=sys.stderr, flush=True)
                reply = await asyncio.wait_for(ws.recv(), REPLY_SECONDS)
            if TIMES:
                print("reply-ms %d" % int((time.monotonic() - sent) * 1000), file=sys.stderr, flush=True)
            keep(message[len(OVERSIZE):] + "..." if message.startswith(OVERSIZE) else message, reply)
            print(reply, flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2:]))
