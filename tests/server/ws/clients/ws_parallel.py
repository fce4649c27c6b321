"""Sends the messages over several WebSocket connections at once, each connection sending its share
in turn, and prints the replies in the order of the messages, one a line.

Usage: ws_parallel.py URI CONNECTIONS MESSAGE... (run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import sys

import websockets


async def connection(uri, indexed, replies):
    async with websockets.connect(uri, open_timeout=10, max_size=None) as ws:
        for index, message in indexed:
            await ws.send(message)
            replies[index] = await asyncio.wait_for(ws.recv(), 60)


async def main(uri, connections, messages):
    replies = [None] * len(messages)
    shares = [[] for _ in range(connections)]
    for index, message in enumerate(messages):
        shares[index % connections].append((index, message))
    await asyncio.gather(*(connection(uri, share, replies) for share in shares if share))
    for reply in replies:
        print(reply, flush=True)


asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3:]))
