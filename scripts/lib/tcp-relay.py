#!/usr/bin/env python3
"""A loopback TCP relay that can be cut, for fault runs against a server.

    tcp-relay.py TARGET_PORT

Listens on 127.0.0.1 (a free port), prints "RELAY 127.0.0.1:PORT" and
forwards every connection to 127.0.0.1:TARGET_PORT. SIGUSR1 cuts it: every
relayed connection is dropped and new ones are closed as soon as they are
accepted, so a client is cut off from a server that keeps running (and that
expires the client's session meanwhile). SIGUSR2 restores it. SIGTERM or
SIGINT stop it; so does the end of its parent.
"""

import os
import selectors
import signal
import socket
import sys

CHUNK = 65536


class Relay:
    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.selector = selectors.DefaultSelector()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.setblocking(False)
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.peers = {}  # socket -> the socket at the other end
        self.cut = False
        self.stopping = False

    def port(self):
        return self.listener.getsockname()[1]

    def close_pair(self, sock):
        other = self.peers.pop(sock, None)
        for s in (sock, other):
            if s is None:
                continue
            self.peers.pop(s, None)
            try:
                self.selector.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    def drop_all(self):
        for sock in list(self.peers):
            if sock in self.peers:
                self.close_pair(sock)

    def accept(self):
        try:
            client, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        if self.cut:
            client.close()
            return
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.settimeout(2)
        try:
            server.connect(self.target)
        except OSError:
            # The server is down: the client sees a dropped connection, as it would without the relay.
            server.close()
            client.close()
            return
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.peers[client] = server
        self.peers[server] = client
        self.selector.register(client, selectors.EVENT_READ, None)
        self.selector.register(server, selectors.EVENT_READ, None)

    def forward(self, sock):
        other = self.peers.get(sock)
        if other is None:
            return
        try:
            data = sock.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close_pair(sock)
            return
        try:
            # ZooKeeper's traffic is small; a short blocking send keeps this simple.
            other.setblocking(True)
            other.settimeout(5)
            other.sendall(data)
            other.setblocking(False)
        except OSError:
            self.close_pair(sock)

    def run(self):
        parent = os.getppid()
        while not self.stopping:
            for key, _ in self.selector.select(timeout=1.0):
                if key.fileobj is self.listener:
                    self.accept()
                else:
                    self.forward(key.fileobj)
            if self.cut and self.peers:
                self.drop_all()
            if os.getppid() != parent:
                break
        self.drop_all()
        self.listener.close()


def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        print("usage: tcp-relay.py TARGET_PORT", file=sys.stderr)
        return 2
    relay = Relay(int(sys.argv[1]))

    def on_cut(*_):
        relay.cut = True

    def on_restore(*_):
        relay.cut = False

    def on_stop(*_):
        relay.stopping = True

    signal.signal(signal.SIGUSR1, on_cut)
    signal.signal(signal.SIGUSR2, on_restore)
    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    print(f"RELAY 127.0.0.1:{relay.port()}", flush=True)
    relay.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
