"""OrvikServer as a UPnP MediaServer inside a private network namespace, with
GUPnP as the control point, over a generated library: discovery, description
and SCPDs, Browse of the folder tree and the tag views with paging,
BrowseMetadata, Search, SOAP faults, streaming with byte ranges, cover art,
refusal of every path that is not an object id, a GENA SystemUpdateID event
after a rescan that finds a new file, and the byebye at Ctrl+C."""

import os
import re
import shutil
import socket
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import harness
import server_library
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"
MS = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/",
      "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}
BROWSE_OUT = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]
TOOLS = all(shutil.which(t) for t in ("sox", "flac", "ffmpeg"))


def raw_get(port, path, method="GET", headers=""):
    """One request as given, path untouched by any client library; (status, head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{headers}\r\n"
                  .encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode("latin-1"), body


class ServerProcess:
    def __init__(self):
        self.home = harness.RendererHome()
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.ini = self.data / "OrvikServer.ini"
        self.log = self.data / "OrvikServer.log"
        self.music = self.home.root / "Music"
        self.counts = server_library.make_library(self.music)
        self.ini.write_text(
            "[UPnP]\nfriendlyName=Test <Media> & Server\n"
            f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={self.music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        self.proc = None

    def start(self, wait_scan=True):
        offset = self.log.stat().st_size if self.log.exists() else 0
        self.proc = harness.start([str(SERVER)], self.home.env(), stdout=None)
        harness.wait_for_text(self.log, "GENA event listener on port", proc=self.proc, offset=offset)
        if wait_scan:
            harness.wait_for_text(self.log, "scan finished", proc=self.proc, offset=offset, timeout=60)
        return offset

    def udn(self):
        return re.search(r"udn=(\S+)", self.ini.read_text()).group(1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            code = harness.interrupt(self.proc)
            self.proc.stderr.close()
            self.proc = None
            return code
        return None

    def cleanup(self):
        self.stop()
        self.home.cleanup()


def items(result):
    return ET.fromstring(result).findall("d:item", NS)


def containers(result):
    return ET.fromstring(result).findall("d:container", NS)


@unittest.skipUnless(IN_NETNS and TOOLS, "needs root for a private network namespace, and sox, flac, ffmpeg")
class ServerUpnp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = ServerProcess()
        cls.s.start()
        cls.cp = uh.ControlPoint(MS)
        cls.dev = cls.cp.device(cls.s.udn())
        cls.cds = cls.dev.get_service(CDS)
        cls.cms = cls.dev.get_service(CMS)
        cls.port = cls.s.home.http_port

    @classmethod
    def tearDownClass(cls):
        cls.s.cleanup()

    def browse(self, oid, flag="BrowseDirectChildren", start=0, count=0):
        r = self.cp.call(self.cds, "Browse", {"ObjectID": oid, "BrowseFlag": flag, "Filter": "*",
                                              "StartingIndex": start, "RequestedCount": count,
                                              "SortCriteria": ""}, BROWSE_OUT)
        return r[0], int(r[1]), int(r[2])

    def track(self, artist=1, album=1, number=1):
        """The item of one generated track, found through the folder tree."""
        _, _, _ = self.browse("F")
        a = next(c for c in containers(self.browse("F")[0])
                 if c.find("dc:title", NS).text == f"Artist {artist}")
        b = next(c for c in containers(self.browse(a.get("id"))[0])
                 if c.find("dc:title", NS).text == f"Album {album}")
        return next(i for i in items(self.browse(b.get("id"))[0])
                    if i.find("dc:title", NS).text == f"Song {number}")

    def test_description_and_scpds(self):
        self.assertEqual(self.dev.get_friendly_name(), "Test <Media> & Server")
        self.assertEqual(self.dev.get_model_name(), "Orvik Sorvane Media Server")
        status, head, body = raw_get(self.port, "/description.xml")
        self.assertEqual(status, 200)
        self.assertIn("<friendlyName>Test &lt;Media&gt; &amp; Server</friendlyName>", body.decode())
        self.assertIn(f"http://127.0.0.1:{self.s.home.event_port}/event/ContentDirectory", body.decode())
        cds = self.cp.introspect(self.cds)
        self.assertEqual(sorted(a.name for a in cds.list_actions()),
                         ["Browse", "GetSearchCapabilities", "GetSortCapabilities", "GetSystemUpdateID", "Search"])
        self.assertEqual(len(cds.list_state_variables()), 13)
        cms = self.cp.introspect(self.cms)
        self.assertEqual(len(cms.list_actions()), 3)
        self.assertEqual(len(cms.list_state_variables()), 10)
        status, head, _ = raw_get(self.port, "/description.xml", "HEAD")
        self.assertEqual(status, 200)

    def test_browse_tree_views_and_paging(self):
        result, returned, total = self.browse("0")
        titles = [c.find("dc:title", NS).text for c in containers(result)]
        self.assertEqual(titles, ["Folders", "Albums", "Artists", "Album Artists", "Genres", "Composers", "Years"])
        self.assertEqual((returned, total), (7, 7))
        result, returned, total = self.browse("F")
        self.assertEqual(sorted(c.find("dc:title", NS).text for c in containers(result)), ["Artist 1", "Artist 2"])
        for view, expected in (("A", 4), ("R", 2), ("G", 1), ("Y", 2)):
            _, returned, total = self.browse(view)
            self.assertEqual((returned, total), (expected, expected), view)
        result, returned, total = self.browse("A", start=1, count=2)
        self.assertEqual((returned, total, len(containers(result))), (2, 4, 2))
        albums = containers(self.browse("A")[0])
        one = next(a for a in albums if a.find("dc:title", NS).text == "Album 2.1")
        tracks = items(self.browse(one.get("id"))[0])
        self.assertEqual([t.find("dc:title", NS).text for t in tracks], ["Song 1", "Song 2", "Song 3"])
        genre = containers(self.browse("G")[0])[0]
        self.assertEqual(genre.find("dc:title", NS).text, "Jazz")
        self.assertEqual(len(containers(self.browse(genre.get("id"))[0])), 4)

    def test_browse_metadata_of_a_track(self):
        item = self.track(2, 1, 3)
        result, returned, total = self.browse(item.get("id"), "BrowseMetadata")
        self.assertEqual((returned, total), (1, 1))
        t = items(result)[0]
        self.assertEqual(t.get("id"), item.get("id"))
        self.assertEqual(t.find("dc:title", NS).text, "Song 3")
        self.assertEqual(t.find("upnp:artist", NS).text, "Artist 2")
        self.assertEqual(t.find("upnp:album", NS).text, "Album 2.1")
        self.assertEqual(t.find("upnp:genre", NS).text, "Jazz")
        self.assertEqual(t.find("upnp:originalTrackNumber", NS).text, "3")
        self.assertTrue(t.find("dc:date", NS).text.startswith("2001"))
        self.assertEqual(t.find("upnp:class", NS).text, "object.item.audioItem.musicTrack")
        res = t.find("d:res", NS)
        self.assertRegex(res.text, rf"^http://127\.0\.0\.1:{self.port}/media/[0-9a-f]{{16}}\.flac$")
        self.assertTrue(res.get("protocolInfo").startswith("http-get:*:audio/x-flac:"))
        path = self.s.music / "Artist 2" / "Album 1" / "03 Song 3.flac"
        self.assertEqual(int(res.get("size")), path.stat().st_size)

    def test_search(self):
        r = self.cp.call(self.cds, "Search", {"ContainerID": "0", "SearchCriteria": 'dc:title contains "Song 2"',
                                              "Filter": "*", "StartingIndex": 0, "RequestedCount": 0,
                                              "SortCriteria": ""}, BROWSE_OUT)
        found = items(r[0])
        self.assertEqual(len(found), 4)
        self.assertTrue(all(i.find("dc:title", NS).text == "Song 2" for i in found))
        with self.assertRaises(uh.UpnpError) as e:
            self.cp.call(self.cds, "Search", {"ContainerID": "0", "SearchCriteria": "x" * 70000, "Filter": "*",
                                              "StartingIndex": 0, "RequestedCount": 0, "SortCriteria": ""},
                         BROWSE_OUT)
        self.assertEqual(e.exception.code, 402)

    def test_soap_faults(self):
        track = self.track().get("id")
        cases = [
            (self.cds, "NoSuchAction", {}, 401),
            (self.cds, "Browse", {"ObjectID": "0", "BrowseFlag": "Sideways", "Filter": "*", "StartingIndex": 0,
                                  "RequestedCount": 0, "SortCriteria": ""}, 402),
            (self.cds, "Browse", {"ObjectID": "F0x00000000000001", "BrowseFlag": "BrowseMetadata", "Filter": "*",
                                  "StartingIndex": 0, "RequestedCount": 0, "SortCriteria": ""}, 402),
            (self.cds, "Browse", {"ObjectID": "F0123456789abcdef", "BrowseFlag": "BrowseMetadata", "Filter": "*",
                                  "StartingIndex": 0, "RequestedCount": 0, "SortCriteria": ""}, 701),
            (self.cds, "Browse", {"ObjectID": track, "BrowseFlag": "BrowseDirectChildren", "Filter": "*",
                                  "StartingIndex": 0, "RequestedCount": 0, "SortCriteria": ""}, 710),
            (self.cms, "GetCurrentConnectionInfo", {"ConnectionID": 5}, 706),
        ]
        for service, action, args, code in cases:
            with self.assertRaises(uh.UpnpError, msg=action) as e:
                self.cp.call(service, action, args, ["Result"])
            self.assertEqual(e.exception.code, code, (action, args))

    def test_streaming_whole_ranges_and_head(self):
        item = self.track(1, 2, 2)
        url = item.find("d:res", NS).text
        path = url.split(f":{self.port}", 1)[1]
        data = (self.s.music / "Artist 1" / "Album 2" / "02 Song 2.flac").read_bytes()
        n = len(data)
        status, head, body = raw_get(self.port, path)
        self.assertEqual((status, body), (200, data))
        self.assertIn("transferMode.dlna.org: Streaming", head)
        self.assertIn("Accept-Ranges: bytes", head)
        self.assertRegex(head, r"contentFeatures\.dlna\.org: \S+")
        for rng, want in ((f"bytes=100-1099", data[100:1100]), ("bytes=-500", data[-500:]),
                          (f"bytes={n - 300}-", data[n - 300:]), ("bytes=0-", data)):
            status, head, body = raw_get(self.port, path, headers=f"Range: {rng}\r\n")
            self.assertEqual(status, 206, rng)
            self.assertEqual(body, want, rng)
            self.assertIn("Content-Range: bytes ", head)
        status, head, _ = raw_get(self.port, path, headers=f"Range: bytes={n + 10}-\r\n")
        self.assertEqual(status, 416)
        status, head, body = raw_get(self.port, path, "HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertIn(f"Content-Length: {n}", head)

    def test_cover_art(self):
        item = self.track(2, 2, 1)
        art = item.find("upnp:albumArtURI", NS).text
        self.assertRegex(art, r"/art/[0-9a-f]{16}\.jpg$")
        status, head, body = raw_get(self.port, art.split(f":{self.port}", 1)[1])
        self.assertEqual(status, 200)
        self.assertEqual(body, (self.s.music / "Artist 2" / "Album 2" / "cover.jpg").read_bytes())
        self.assertIn("Content-Type: image/jpeg", head)

    def test_paths_other_than_object_ids_are_refused(self):
        secret = self.s.home.root / "secret.txt"
        secret.write_text("TOP-SECRET-CONTENT")
        good = self.track().find("d:res", NS).text.split(f":{self.port}", 1)[1]
        rel = "../" * 12 + str(secret).lstrip("/")
        enc = "%2e%2e%2f" * 12 + str(secret).lstrip("/").replace("/", "%2f")
        paths = [
            "/media/" + rel, "/art/" + rel, "/" + rel, "/media/" + enc, "/media/%2e%2e/%2e%2e" + str(secret),
            good + "/../../.." + str(secret), good + "%00" + str(secret), "/media/..%5c..%5c" + secret.name,
            "/art/..\\..\\..\\" + secret.name, "/media/%252e%252e%252f" + secret.name,
            "/media/" + str(secret).replace("/", "%2f"), "/media/0000000000000000.flac",
            good.replace(".flac", ".flac/../../" + secret.name), "/media//" + str(secret),
            "/media/.%2e/" + secret.name, "/art/%00",
        ]
        for p in paths:
            status, head, body = raw_get(self.port, p)
            self.assertGreaterEqual(status, 400, p)
            self.assertNotIn(b"TOP-SECRET", body, p)

    def search(self, st_line, wait=1.0):
        """One M-SEARCH to the group from 127.0.0.1; the answers that came back."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.bind(("127.0.0.1", 0))
        s.sendto(("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n"
                  + st_line + "\r\n").encode(), ("239.255.255.250", 1900))
        answers = []
        end = time.monotonic() + wait
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                data = s.recv(4096).decode()
            except socket.timeout:
                break
            if self.s.udn() in data:
                answers.append(data)
        s.close()
        return answers

    def test_ssdp_search_answers(self):
        udn = self.s.udn()
        cases = [
            ("ST: ssdp:all\r\n", 3), ("st: upnp:rootdevice\r\n", 1), (f"ST: {udn}\r\n", 1), (f"ST: {MS}\r\n", 1),
            (f"ST: {CDS}\r\n", 1), ("ST: SSDP:ALL\r\n", 0), ("ST: ssdp:all \r\n", 0), ("", 0),
        ]
        for st, count in cases:
            answers = self.search(st, wait=0.5 if count == 0 else 1.0)
            self.assertEqual(len(answers), count, st)
            for a in answers:
                self.assertTrue(a.startswith("HTTP/1.1 200 OK\r\n"), a)
                self.assertIn(f"LOCATION: http://127.0.0.1:{self.port}/description.xml\r\n", a)
                self.assertIn("SERVER: Windows/10.0 UPnP/1.0 Keldon/0.4.12\r\n", a)
        usn = [re.search(r"USN: (\S+)", a).group(1) for a in self.search(f"ST: {CDS}\r\n")]
        self.assertEqual(usn, [udn + "::" + CDS])
        usn = [re.search(r"USN: (\S+)", a).group(1) for a in self.search(f"ST: {udn}\r\n")]
        self.assertEqual(usn, [udn])

    def event_request(self, text, sock=None):
        s = sock or socket.create_connection(("127.0.0.1", self.s.home.event_port), timeout=15)
        with s:
            s.sendall(text.encode("latin-1"))
            data = b""
            while True:
                try:
                    chunk = s.recv(4096)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                data += chunk
        return data.decode("latin-1")

    def test_event_port_refuses_foreign_callbacks_and_bounds_connections(self):
        cases = [
            ("<http://127.0.0.1:9/cb>", "200 OK"),
            ("<http://10.20.30.40:80/cb>", "412 Precondition Failed"),
            ("<http://169.254.169.254/latest/meta-data>", "412 Precondition Failed"),
            ("<http://127.0.0.1:9/c\rb>", "412 Precondition Failed"),
            ("", "412 Precondition Failed"),
        ]
        for callback, status in cases:
            head = "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nHOST: x\r\nNT: upnp:event\r\n"
            if callback:
                head += "CALLBACK: " + callback.replace("\\r", "\r") + "\r\n"
            answer = self.event_request(head + "\r\n")
            self.assertTrue(answer.startswith("HTTP/1.1 " + status), (callback, answer))
            if status.startswith("200"):
                self.assertIn("TIMEOUT: Second-1800\r\n", answer)
                self.assertIn("SERVER: Windows/10.0 UPnP/1.0 Keldon/0.4.12\r\n", answer)
        self.assertTrue(self.event_request("GET /event/ContentDirectory HTTP/1.1\r\n\r\n")
                        .startswith("HTTP/1.1 405"))
        # Idle connections beyond the cap are closed at once; a request after
        # they go is served again.
        idle = [socket.create_connection(("127.0.0.1", self.s.home.event_port), timeout=5) for _ in range(80)]
        time.sleep(0.5)
        closed = 0
        for c in idle:
            c.settimeout(0.05)
            try:
                if c.recv(1) == b"":
                    closed += 1
            except (socket.timeout, ConnectionResetError):
                pass
        self.assertGreaterEqual(closed, 80 - 64)
        for c in idle:
            c.close()
        time.sleep(0.5)
        self.assertTrue(self.event_request("UNSUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nSID: uuid:none\r\n\r\n")
                        .startswith("HTTP/1.1 412"))

    def test_oversized_bodies_are_refused(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST /ctl/ContentDirectory HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"100000\r\n" + b"x" * 0x100000 + b"\r\n"
            answer = b""
            try:
                for _ in range(3):
                    s.sendall(chunk)
                s.settimeout(10)
                answer = s.recv(4096)
            except (BrokenPipeError, ConnectionResetError):
                pass
        if answer:
            self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:100])
        # The server still answers.
        self.assertEqual(raw_get(self.port, "/ContentDirectory.xml")[0], 200)


@unittest.skipUnless(IN_NETNS and TOOLS, "needs root for a private network namespace, and sox, flac, ffmpeg")
class ServerEventsAndStop(unittest.TestCase):
    def test_system_update_event_after_rescan_and_byebye(self):
        s = ServerProcess()
        self.addCleanup(s.cleanup)
        s.start()
        s.stop()
        # Many new files (links to one), so that the rescan at the next start
        # outlasts discovery and subscription by seconds.
        source = next(s.music.glob("Artist 1/Album 1/*.flac"))
        for a in range(40):
            new = s.music / "Artist 9" / f"Album {a}"
            new.mkdir(parents=True)
            for i in range(1000):
                os.link(source, new / f"{i:04d} New.flac")
        offset = s.start(wait_scan=False)
        cp = uh.ControlPoint(MS)
        dev = cp.device(s.udn())
        cds = dev.get_service(CDS)
        values = []
        cds.add_notify("SystemUpdateID", str, lambda proxy, var, value: values.append(int(value)))
        cds.set_subscribed(True)
        self.assertTrue(cp.pump(20, lambda: len(values) >= 1), "no initial event:\n" + s.log.read_text()[-3000:])
        harness.wait_for_text(s.log, "scan finished", proc=s.proc, offset=offset, timeout=60)
        self.assertTrue(cp.pump(20, lambda: len(values) >= 2), f"no event after the rescan: {values}")
        self.assertGreater(values[-1], values[0])
        now = int(cp.call(cds, "GetSystemUpdateID", {}, ["Id"])[0])
        self.assertEqual(values[-1], now)

        self.assertEqual(s.stop(), 0)
        self.assertTrue(cp.pump(10, lambda: s.udn() in cp.gone), "no ssdp:byebye seen")
        self.assertIn("said goodbye on the network: 6 of 6 messages sent", s.log.read_text())


if __name__ == "__main__":
    unittest.main()
