#!/usr/bin/env python3
"""A TCP proxy on the loopback interface that delays every byte by half a
round trip in each direction, as a database one zone or one region away
would. For benchmarks only.

    latency-proxy.py --listen PORT --to PORT --rtt-ms 10 [--lifetime 3600]

It accepts connections on 127.0.0.1:PORT and forwards each to
127.0.0.1:TO; data keeps its order and is held back RTT/2 milliseconds
before it is passed on. It prints "ready" once it listens, and stops by
itself after --lifetime seconds, or once the process --parent has ended,
so a benchmark that dies leaves nothing running. At most --max-connections
connections at a time; more are refused.
"""

import argparse
import asyncio
import os
import time


async def pump(reader, writer, delay):
    # Chunks are stamped when they arrive and sent once their delay has
    # passed, so a burst keeps its spacing and nothing overtakes.
    queue = asyncio.Queue(maxsize=1024)

    async def receive():
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    async def send():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except OSError:
                pass

    await asyncio.gather(receive(), send())


async def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--listen", type=int, required=True)
    p.add_argument("--to", type=int, required=True)
    p.add_argument("--rtt-ms", type=float, required=True)
    p.add_argument("--lifetime", type=float, default=3600)
    p.add_argument("--max-connections", type=int, default=64)
    p.add_argument("--parent", type=int, default=0)
    a = p.parse_args()
    delay = a.rtt_ms / 2000.0
    open_connections = 0

    async def handle(client_reader, client_writer):
        nonlocal open_connections
        if open_connections >= a.max_connections:
            client_writer.close()
            return
        open_connections += 1
        try:
            server_reader, server_writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", a.to), timeout=10)
        except (OSError, asyncio.TimeoutError):
            client_writer.close()
            open_connections -= 1
            return
        try:
            await asyncio.gather(pump(client_reader, server_writer, delay),
                                 pump(server_reader, client_writer, delay))
        finally:
            open_connections -= 1

    server = await asyncio.start_server(handle, "127.0.0.1", a.listen)
    print("ready", flush=True)

    async def parent_gone():
        # The benchmark that started it: once it is gone, so is the proxy.
        while True:
            await asyncio.sleep(1)
            if a.parent and not os.path.exists(f"/proc/{a.parent}"):
                return

    async with server:
        await asyncio.wait([asyncio.ensure_future(parent_gone()),
                            asyncio.ensure_future(asyncio.sleep(a.lifetime))],
                           return_when=asyncio.FIRST_COMPLETED)

if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
