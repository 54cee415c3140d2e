"""Bounded load test on 127.0.0.1: concurrent connections doing PUT/GET round trips of
512 KiB blocks over a small set of distinct blocks, every byte verified. It reports requests
per second and MB/s; it fails only on a wrong byte or a failed request, never on time.

NIMBORA_LOAD_CONNECTIONS and NIMBORA_LOAD_ROUNDS change its size (32 connections and 200
rounds by default).
"""

import hashlib
import os
import random
import threading
import time

from conftest import session_client

BLOCK = 512 * 1024
DISTINCT_BLOCKS = 8
CONNECTIONS = int(os.environ.get("NIMBORA_LOAD_CONNECTIONS", "32"))
ROUNDS = int(os.environ.get("NIMBORA_LOAD_ROUNDS", "200"))


def test_load_put_get_round_trips(service, shared_user, capsys):
    rng = random.Random(1234)
    blocks = [rng.randbytes(BLOCK) for _ in range(DISTINCT_BLOCKS)]
    block_ids = [hashlib.sha256(b).hexdigest() for b in blocks]
    errors = []
    counts = [0] * CONNECTIONS
    clients = [session_client(service, shared_user) for _ in range(CONNECTIONS)]
    start_gate = threading.Barrier(CONNECTIONS + 1)

    def worker(index: int) -> None:
        client = clients[index]
        try:
            start_gate.wait()
            for k in range(ROUNDS):
                i = (index + k) % DISTINCT_BLOCKS
                reply = client.request(f"PUT:{block_ids[i]}:{BLOCK}:{BLOCK}", blocks[i])
                if reply != b"OK":
                    raise AssertionError(f"PUT answered {reply!r}")
                data = client.request_data(f"GET:{block_ids[i]}")
                if data != blocks[i]:
                    raise AssertionError("GET returned other bytes")
                counts[index] += 2
        except Exception as e:  # reported by the main thread
            errors.append(f"connection {index}: {e!r}")
        finally:
            client.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(CONNECTIONS)]
    for t in threads:
        t.start()
    start_gate.wait()
    started = time.monotonic()
    for t in threads:
        t.join(timeout=600)
    elapsed = time.monotonic() - started
    assert not any(t.is_alive() for t in threads), "a load connection hung"
    assert not errors, errors[:5]
    requests = sum(counts)
    assert requests == CONNECTIONS * ROUNDS * 2
    megabytes = requests * BLOCK / 1e6
    with capsys.disabled():
        print(f"\nload: {CONNECTIONS} connections x {ROUNDS} PUT+GET round trips of 512 KiB: "
              f"{requests} requests in {elapsed:.2f} s = {requests / elapsed:.0f} requests/s, "
              f"{megabytes / elapsed:.1f} MB/s")
    # PUT is idempotent: the disk holds the distinct blocks once.
    for block_id in block_ids:
        assert service.admin("get-block", id=block_id)["found"]
