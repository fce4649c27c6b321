"""Sends one message to a WebSocket server with the given Origin and prints the reply.

Usage: ws_sign.py URI ORIGIN MESSAGE (run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import os
import sys

import websockets

# Waits are nominal times multiplied by the tests' time factor (larger under the sanitizers).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


async def main(uri, origin, message):
    # As a browser's page: it answers the server's pings (the library does) and sends none of its
    # own, so a person slow at the PIN dialog, or a loaded agent, never closes the connection.
    async with websockets.connect(uri, origin=origin, open_timeout=10 * SCALE, max_size=None,
                                  ping_interval=None) as ws:
        await ws.send(message)
        # A person answers the PIN dialog first.
        print(await asyncio.wait_for(ws.recv(), 90 * SCALE), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
