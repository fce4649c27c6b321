"""Two clients, one on each port (IPv4 and IPv6), print every message they receive as
"A <message>" or "B <message>", after printing "ready" once both handshakes are done.

Usage: ws_event_listeners.py PORT1 PORT2 (run with /usr/bin/python3 and python3-websockets)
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


async def main(first, second):
    a = await websockets.connect(f"ws://127.0.0.1:{first}", open_timeout=10 * SCALE)
    b = await websockets.connect(f"ws://[::1]:{second}", open_timeout=10 * SCALE)
    print("ready", flush=True)
    await asyncio.wait_for(asyncio.gather(pump("A", a), pump("B", b)), 120 * SCALE)


asyncio.run(main(sys.argv[1], sys.argv[2]))
