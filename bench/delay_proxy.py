#!/usr/bin/env python3
"""A TCP relay on the loopback interface that adds a fixed delay to every request, standing in
for a network with a long round trip.

    bench/delay_proxy.py UPSTREAM_PORT DELAY_MS LIFETIME_S

It listens on a free loopback port, prints that port on one line, and relays every connection to
127.0.0.1:UPSTREAM_PORT. Each new connection waits DELAY_MS before it is connected (the round trip
of a TCP handshake), and every piece of data a client sends is held DELAY_MS before it goes on to
the server, so every HTTP request is answered DELAY_MS later than it would be; pieces stay in order
and several requests in flight each wait only their own delay. Answers flow back at once. The
relay stops by itself after LIFETIME_S seconds, so a benchmark never leaves it behind.
"""

import asyncio
import sys

PIECE = 256 * 1024


async def delayed(reader, writer, delay):
    """Copies reader to writer, each piece DELAY seconds after it arrived."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(PIECE)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    await asyncio.gather(receive(), send())


async def direct(reader, writer):
    while data := await reader.read(PIECE):
        writer.write(data)
        await writer.drain()
    writer.write_eof()


async def relay(client_reader, client_writer, upstream_port, delay):
    server_writer = None
    try:
        await asyncio.sleep(delay)
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        await asyncio.gather(
            delayed(client_reader, server_writer, delay), direct(server_reader, client_writer)
        )
    except (ConnectionError, OSError):
        pass
    finally:
        for writer in (client_writer, server_writer):
            if writer is not None:
                writer.close()


async def main(upstream_port, delay, lifetime):
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, upstream_port, delay), "127.0.0.1", 0
    )
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await asyncio.sleep(lifetime)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: delay_proxy.py UPSTREAM_PORT DELAY_MS LIFETIME_S")
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]) / 1000, int(sys.argv[3])))
