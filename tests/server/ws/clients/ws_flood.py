"""Sends one message over and over without ever reading a reply, as a hostile page could.

Usage: ws_flood.py URI MESSAGE COUNT SECONDS (run with /usr/bin/python3 and python3-websockets)
Prints "sent N" every 1,000 messages and once at the end (COUNT sent, or SECONDS passed while a
send was held up), then keeps the connection open until its input closes.
"""
import asyncio
import sys

import websockets


async def main(uri, message, count, seconds):
    # A queue of one: the library stops reading the socket as soon as one reply waits in it.
    async with websockets.connect(uri, open_timeout=10, max_size=None, max_queue=1) as ws:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        sent = 0
        try:
            while sent < count:
                await asyncio.wait_for(ws.send(message), max(0.1, deadline - loop.time()))
                sent += 1
                if sent % 1000 == 0:
                    print(f"sent {sent}", flush=True)
        except asyncio.TimeoutError:
            pass
        print(f"sent {sent} done", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
