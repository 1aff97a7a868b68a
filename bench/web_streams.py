"""Event streams of the web front under one dial, for scripts/bench.sh web.

Usage: web_streams.py ADDRESS PORT ENTRY STREAMS FIRST "STATES"

Opens STREAMS event streams (GET /api/events) to ADDRESS:PORT, 16 from each loopback address
127.0.0.FIRST, FIRST+1, ... (the front's limit per address), reads the snapshot of each, then
dials ENTRY through POST /api/connect from the next address and follows every stream, each in
a thread of its own, until the dial's `connected` (or `failed`). STATES are the connection
states the entry's script passes through, which every stream must see in this order.

Prints one line: the streams that got the dial's end, the streams, the largest and the median
delay (ms) from the last event's `time_ms` (the server's UTC milliseconds when it reported the
state) to its arrival, "yes" when every stream saw every state in order and the same steps as
the others (else "no"), and the states the first stream saw.
"""

import os
import statistics
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import kestro_web  # noqa: E402

PER_ADDRESS = 16
TIMEOUT = 30.0


def follow(stream, results, index):
    """The progress events of the stream up to the dial's end: (step, state, time_ms,
    arrival in ms)."""
    seen = []
    try:
        while True:
            event = stream.next_event(TIMEOUT)
            if event.name != "progress":
                continue
            data = event.json()
            seen.append((data.get("step"), data.get("state"), data.get("time_ms"),
                         event.received_at * 1000))
            if data.get("step") in ("connected", "failed"):
                break
    except (kestro_web.Closed, TimeoutError, OSError):
        pass
    results[index] = seen


def main():
    address, port, entry = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, first, states = int(sys.argv[4]), int(sys.argv[5]), [int(s) for s in sys.argv[6].split()]
    host = f"{address}:{port}"
    streams = []
    for i in range(count):
        stream = kestro_web.EventStream(port, host, f"127.0.0.{first + i // PER_ADDRESS}",
                                        address=address)
        if stream.status != 200 or stream.next_event().name != "state":
            sys.exit(f"stream {i + 1}: status {stream.status}, no snapshot")
        streams.append(stream)
    results = [None] * count
    threads = [threading.Thread(target=follow, args=(s, results, i), daemon=True)
               for i, s in enumerate(streams)]
    for thread in threads:
        thread.start()
    dialer = f"127.0.0.{first + (count + PER_ADDRESS - 1) // PER_ADDRESS}"
    with kestro_web.connect(port, dialer, address) as sock:
        answer = kestro_web.exchange(sock, kestro_web.request_bytes(
            "POST", "/api/connect", host, [("Content-Type", "application/json"),
                                           ("Connection", "close")],
            ('{"entry":"%s"}' % entry).encode()), "POST")
    if answer.status != 202:
        sys.exit(f"POST /api/connect: {answer}")
    for thread in threads:
        thread.join(TIMEOUT)

    ended = [seen for seen in results if seen and seen[-1][0] in ("connected", "failed")]
    delays = [seen[-1][3] - seen[-1][2] for seen in ended if isinstance(seen[-1][2], int)]
    steps = [[(step, state) for step, state, _, _ in seen] for seen in results if seen]

    def has_every_state(seen):
        rest = iter(state for step, state in seen if step == "state")
        return all(any(s == wanted for s in rest) for wanted in states)
    every = len(ended) == count and all(s == steps[0] for s in steps) and \
        all(has_every_state(s) for s in steps)
    first_states = [str(state) for step, state in (steps[0] if steps else []) if step == "state"]
    print(len(ended), count,
          f"{max(delays):.1f}" if delays else "-",
          f"{statistics.median(delays):.1f}" if delays else "-",
          "yes" if every else "no", " ".join(first_states) or "-")
    for stream in streams:
        stream.close()


if __name__ == "__main__":
    main()
