"""Hostile HTTP clients for the renderer's front: connections that stay idle and
connections that trickle a request head one header line every few seconds.
Closed connections are opened again, so the load stays at its size for as long
as it runs. Shared by the system test and the benchmark."""

import http.client
import selectors
import socket
import threading
import time


class SlowClients:
    def __init__(self, port, idle=300, trickling=300, line_every=3.0, host="127.0.0.1"):
        self.port, self.host = port, host
        self.idle, self.trickling, self.line_every = idle, trickling, line_every
        self.reopened = 0
        self._sel = selectors.DefaultSelector()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        for i in range(self.idle + self.trickling):
            self._open("idle" if i < self.idle else "trickle", time.monotonic())
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()
        self._sel.close()

    def open_now(self):
        return len(self._sel.get_map())

    def _open(self, kind, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect((self.host, self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        # [kind, next line due, lines sent]
        self._sel.register(s, selectors.EVENT_READ, [kind, now, 0])

    def _run(self):
        while not self._stop.is_set():
            now = time.monotonic()
            closed = []
            for key, _ in self._sel.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    closed.append(key)
            for key in closed:
                kind = key.data[0]
                self._sel.unregister(key.fileobj)
                key.fileobj.close()
                self.reopened += 1
                self._open(kind, now)
            for key in list(self._sel.get_map().values()):
                state = key.data
                if state[0] != "trickle" or state[1] > now:
                    continue
                line = (b"GET /renderer/description.xml HTTP/1.1\r\nHost: renderer\r\n" if state[2] == 0
                        else b"X-Trickle-%d: 1\r\n" % state[2])
                try:
                    key.fileobj.send(line)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass  # seen as closed on the next read
                state[1] = now + self.line_every
                state[2] += 1


GET_TRANSPORT_INFO = (
    '<?xml version="1.0" encoding="utf-8"?>'
    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
    '<u:GetTransportInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
    '<InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>')


def get_transport_info(port, timeout=60, host="127.0.0.1"):
    """One GetTransportInfo on a connection of its own, as a control point
    sends it: (seconds until the whole answer was read, status, body)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("POST", "/renderer/AVTransport", body=GET_TRANSPORT_INFO.encode(), headers={
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPACTION": '"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo"'})
        res = conn.getresponse()
        body = res.read().decode(errors="replace")
        return time.monotonic() - start, res.status, body
    finally:
        conn.close()
