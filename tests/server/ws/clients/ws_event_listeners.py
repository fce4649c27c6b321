"""Two clients, one on each port (IPv4 and IPv6), print every message they receive as
"A <message>" or "B <message>", after printing "ready" once both handshakes are done. With an
ORIGIN, a third client on the first port sends it as a page would, subscribes to every event and
prints what it receives as "C <message>" (its "subscribed" reply before "ready").

Usage: ws_event_listeners.py PORT1 PORT2 [ORIGIN] (run with /usr/bin/python3 and python3-websockets)
"""
import asyncio
import os
import sys

import websockets

# Waits are nominal times multiplied by the tests' time factor (larger under the sanitizers).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


async def pump(tag, ws):
    async for message in ws:
        print(tag, message, flush=True)


async def main(first, second, origin=None):
    a = await websockets.connect(f"ws://127.0.0.1:{first}", open_timeout=10 * SCALE)
    b = await websockets.connect(f"ws://[::1]:{second}", open_timeout=10 * SCALE)
    pumps = [pump("A", a), pump("B", b)]
    if origin:
        c = await websockets.connect(f"ws://127.0.0.1:{first}", origin=origin, open_timeout=10 * SCALE)
        await c.send('{"action":"subscribe","requestID":"s"}')
        print("C", await asyncio.wait_for(c.recv(), 10 * SCALE), flush=True)
        pumps.append(pump("C", c))
    print("ready", flush=True)
    await asyncio.wait_for(asyncio.gather(*pumps), 120 * SCALE)


asyncio.run(main(*sys.argv[1:4]))
