"""Opens connections that send signMSG commands and keeps them open while their answers wait.

Usage: ws_hold.py URI ORIGIN CONNECTIONS MESSAGES SIZE SECONDS [EXTRA_JSON [EXPECTED]]
  ORIGIN "-" sends no Origin header (a local program). Each message carries SIZE bytes of text to
  sign and the members of EXTRA_JSON. Every reply is printed as "REPLY <connection> <elapsed
  seconds> <first 300 characters>". Once EXPECTED replies came (every message's by default), or SECONDS have passed,
  "HOLDING <replies>" is printed and the connections stay open until standard input ends (which,
  sooner, also ends the wait).
(run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import json
import os
import sys
import time

import websockets

SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


async def main(uri, origin, connections, messages, size, seconds, extra, expected):
    request = {"function": "signMSG", "obj": "A" * size}
    request.update(extra)
    message = json.dumps(request)
    replies = []
    finished = asyncio.Event()
    done = [expected or connections * messages, finished]
    started = time.monotonic()
    tasks = []
    opened = []
    for index in range(connections):
        headers = {} if origin == "-" else {"origin": origin}
        ws = await websockets.connect(uri, open_timeout=20 * SCALE, max_size=None, **headers)
        opened.append(ws)

    async def receive(index, ws):
        try:
            for _ in range(messages):
                reply = await ws.recv()
                replies.append(reply)
                print("REPLY %d %.3f %s" % (index, time.monotonic() - started, reply[:300]), flush=True)
                if len(replies) == done[0]:
                    finished.set()
        except websockets.ConnectionClosed as closed:
            print("CLOSED %d %s" % (index, closed), flush=True)

    async def run(index, ws):
        # Replies are read while the messages go out: a refusal comes before the next is sent.
        receiving = asyncio.ensure_future(receive(index, ws))
        for _ in range(messages):
            await ws.send(message)
        await receiving

    for index, ws in enumerate(opened):
        tasks.append(asyncio.ensure_future(run(index, ws)))
    # Standard input ending lets go at once, replies or not.
    input_ended = asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await asyncio.wait({asyncio.ensure_future(finished.wait()), input_ended}, timeout=seconds * SCALE,
                       return_when=asyncio.FIRST_COMPLETED)
    print("HOLDING %d" % len(replies), flush=True)
    await input_ended
    for task in tasks:
        task.cancel()
    for ws in opened:
        await ws.close()


extra = json.loads(sys.argv[7]) if len(sys.argv) > 7 else {}
expected = int(sys.argv[8]) if len(sys.argv) > 8 else 0
asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                 float(sys.argv[6]), extra, expected))
