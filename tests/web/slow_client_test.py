"""200 idle connections and one client that never reads its answers: the
rounds go on, other clients are served, and the idle ones are closed."""
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from support import Bench, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]


def main():
    # /healthz is 503 once the last round is three intervals old: 2 s keeps
    # that for a round that stalls, not for one slowed by an emulator.
    b = Bench(HOST, SIM, host_args=["--interval", "2"])
    idle, stuck = [], []
    try:
        h = b.http
        wait_for("a first round", lambda: b.rounds() >= 1)
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", h.port))
            idle.append(s)
        # A client that asks and never reads: pipelined snapshot requests and
        # an event stream on connections with the smallest receive buffer.
        stuck = []
        for request in (b"GET /api/snapshot HTTP/1.1\r\nHost: x\r\n\r\n" * 300,
                        b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n"):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", h.port))
            s.sendall(request)
            stuck.append(s)
        start_rounds = b.rounds()
        t0 = time.monotonic()
        served = 0
        worst = 0.0
        while time.monotonic() - t0 < 4:
            t = time.monotonic()
            for path in ("/api/snapshot", "/healthz", "/metrics"):
                status, _, body = h.get(path, timeout=3)
                assert status == 200 and body, (path, status)
                served += 1
            worst = max(worst, time.monotonic() - t)
        wait_for("rounds during the stalled clients", lambda: b.rounds() >= start_rounds + 3)
        print(f"slow clients: {served} requests served, slowest trio {worst:.3f} s, "
              f"{b.rounds() - start_rounds} rounds")

        # Idle connections are closed by the server after its idle time.
        def closed():
            for s in idle:
                r, _, _ = select.select([s], [], [], 0)
                if not r or s.recv(1) != b"":
                    return False
            return True
        wait_for("the idle connections closed", closed, timeout=15, every=0.5)
        status, _, _ = h.get("/healthz")
        assert status == 200
    finally:
        for s in idle:
            s.close()
        for s in stuck:
            s.close()
        b.close()
    print("slow_client: ok")


if __name__ == "__main__":
    main()
