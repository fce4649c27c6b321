"""Sends one message to a WebSocket server with the given Origin and prints the reply.

Usage: ws_sign.py URI ORIGIN MESSAGE (run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import sys

import websockets


async def main(uri, origin, message):
    async with websockets.connect(uri, origin=origin, open_timeout=10, max_size=None) as ws:
        await ws.send(message)
        # A person answers the PIN dialog first.
        print(await asyncio.wait_for(ws.recv(), 90), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
