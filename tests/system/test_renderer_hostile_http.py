"""The renderer's HTTP front under hostile clients, in a private network
namespace: hundreds of idle and trickling connections do not lock out control,
a chunked body past the limit is refused before it is read whole, and a request
for many ranges draws no more than the resource."""

import http.client
import socket
import threading
import time
import unittest

import upnp_harness as uh
from slow_clients import SlowClients, get_transport_info

IN_NETNS = uh.enter_private_netns()


def raw_exchange(port, head, body_chunks=(), timeout=20):
    """Sends a head and then body pieces from a thread of its own while the
    answer is read: the server may answer before the body is all sent."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send():
        try:
            s.sendall(head)
            for piece in body_chunks:
                s.sendall(piece)
        except OSError:
            pass  # refused part-way: the answer tells why

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    answer = b""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    except OSError:
        pass
    sender.join(timeout)
    s.close()
    return answer


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RendererHostileHttp(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        self.r.start()
        self.port = self.r.home.http_port

    def assert_answered(self, limit_s):
        took, status, body = get_transport_info(self.port, timeout=60)
        self.assertEqual(status, 200, body)
        self.assertIn("<CurrentTransportState>STOPPED</CurrentTransportState>", body)
        self.assertLess(took, limit_s, f"GetTransportInfo took {took:.1f} s")

    def test_control_answers_with_300_idle_and_300_trickling_connections(self):
        with SlowClients(self.port, idle=300, trickling=300, line_every=3.0) as load:
            time.sleep(1.5)
            self.assertGreaterEqual(load.open_now(), 590)
            for _ in range(5):
                self.assert_answered(5.0)
            # Past the head deadline the trickling ones have been closed (and
            # come back): still answered.
            time.sleep(6)
            self.assertGreater(load.reopened, 0)
            for _ in range(5):
                self.assert_answered(5.0)

    def test_bodies_and_ranges_are_bounded(self):
        piece = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
        head = (b"POST /renderer/AVTransport HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n"
                b"Content-Type: text/xml\r\n"
                b"SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\n\r\n")
        answer = raw_exchange(self.port, head, [piece] * 48 + [b"0\r\n\r\n"])  # 3 MB
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])

        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", "/renderer/description.xml")
        whole = conn.getresponse().read()
        conn.close()
        for ranges in ("bytes=" + ",".join(["0-"] * 1500), "bytes=0-99,50-149",
                       "bytes=" + ",".join(f"{i}-{i}" for i in range(0, 34, 2))):
            with self.subTest(ranges=ranges[:40]):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
                conn.request("GET", "/renderer/description.xml", headers={"Range": ranges})
                res = conn.getresponse()
                body = res.read()
                conn.close()
                self.assertEqual(res.status, 200)
                self.assertEqual(body, whole)
        self.assert_answered(5.0)


if __name__ == "__main__":
    unittest.main()
