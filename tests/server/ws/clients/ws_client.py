"""Sends each message to a WebSocket server in turn and prints each reply on a line of its own.

Usage: ws_client.py URI MESSAGE... (run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import sys

import websockets


async def main(uri, messages):
    async with websockets.connect(uri, open_timeout=10, max_size=None) as ws:
        for message in messages:
            await ws.send(message)
            reply = await asyncio.wait_for(ws.recv(), 10)
            print(reply, flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2:]))
