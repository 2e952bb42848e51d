"""The untagged-albums road end to end: OrvikServer looks an album of
untagged WAV files up on a fake MusicBrainz service (HTTPS on 127.0.0.1,
certificate from a CA made here and trusted through webCaFile), the release
is chosen, previewed, used and written; a Browse then shows the new tags,
and every written file's audio is unchanged. Also the page's guards and the
image route's refusals."""

import http.server
import json
import os
import shutil
import ssl
import struct
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
import zlib

import harness

from pathlib import Path

SERVER = harness.BIN_DIR / "OrvikServer"
SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"
RELEASE_A = "11111111-2222-4333-8444-555555555555"
RELEASE_B = "66666666-7777-4888-9999-aaaaaaaaaaaa"

SEARCH = f"""<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://musicbrainz.org/ns/mmd-2.0#" xmlns:ns2="http://musicbrainz.org/ns/ext#-2.0">
<release-list count="3" offset="0">
<release id="{RELEASE_A}" ns2:score="100" score="100"><title>First Light</title><date>2004-03-01</date><country>NO</country>
<artist-credit><name-credit><artist><name>The Band</name></artist></name-credit></artist-credit>
<label-info-list><label-info><label><name>North</name></label></label-info></label-info-list>
<medium-list count="1"><track-count>3</track-count><medium><track-list count="3"/></medium></medium-list></release>
<release id="{RELEASE_B}" score="85"><title>First Light (Live)</title><date>2006</date>
<artist-credit><name-credit><name>The Band</name></name-credit></artist-credit>
<medium-list count="1"><track-count>4</track-count><medium><track-list count="0"/></medium></medium-list></release>
<release id="99999999-7777-4888-9999-aaaaaaaaaaaa" score="79"><title>Not Offered</title></release>
</release-list></metadata>"""


def release_xml(tracks):
    items = "".join(
        f"<track><position>{i}</position><title>{t}</title><length>2000</length>"
        f"<recording><title>{t}</title><relation-list target-type=\"work\"><relation type=\"performance\"><work>"
        f"<relation-list target-type=\"artist\"><relation type=\"composer\"><artist><name>Composer {i}</name>"
        f"</artist></relation></relation-list></work></relation></relation-list></recording></track>"
        for i, t in enumerate(tracks, 1))
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://musicbrainz.org/ns/mmd-2.0#"><release id="{RELEASE_A}"><title>First Light</title>
<date>2004-03-01</date><artist-credit><name-credit><artist><name>The Band</name></artist></name-credit></artist-credit>
<release-group><first-release-date>2003-11</first-release-date></release-group>
<medium-list count="1"><medium><position>1</position><track-list count="{len(tracks)}">{items}</track-list>
</medium></medium-list></release></metadata>"""


class FakeMusicBrainz(http.server.BaseHTTPRequestHandler):
    requests = []
    # A search answered with a redirect to this address, when set.
    search_redirect = None
    # The release answer cut after this many bytes (still a 200 of that length), when set.
    release_cut = None

    def do_GET(self):
        FakeMusicBrainz.requests.append((self.path, self.headers.get("User-Agent", ""),
                                         self.headers.get("Accept", "")))
        if self.path.startswith("/ws/2/release/?query=") and FakeMusicBrainz.search_redirect:
            self.send_response(302)
            self.send_header("Location", FakeMusicBrainz.search_redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/ws/2/release/?query="):
            body = SEARCH
        elif self.path.startswith(f"/ws/2/release/{RELEASE_A}?inc="):
            body = release_xml(["Dawn", "Noon", "Dusk"])
            if FakeMusicBrainz.release_cut is not None:
                body = body[:FakeMusicBrainz.release_cut]
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/xml; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def make_wav(path, seed):
    path.parent.mkdir(parents=True, exist_ok=True)
    frames = 88200  # 2 s, 44.1 kHz 16-bit stereo
    audio = bytes((i * seed + i // 7) & 0xFF for i in range(frames * 4))
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(audio)) + audio
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def png_bytes(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_declaring(width, height):
    """A PNG of a few bytes whose header declares width x height (its pixel data ends at once)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


def make_flac(path, seconds):
    """A FLAC file of STREAMINFO only: 44.1 kHz, 16-bit stereo, `seconds` long."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fields = (44100 << 44) | (1 << 41) | (15 << 36) | (44100 * seconds)
    info = struct.pack(">HH", 4096, 4096) + b"\0" * 6 + fields.to_bytes(8, "big") + b"\0" * 16
    path.write_bytes(b"fLaC" + bytes([0x80, 0, 0, len(info)]) + info)


def chunks(data):
    out, pos = {}, 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        out[cid] = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return out


def make_certificates(folder):
    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "mb.key", "mb.csr", "mb.pem"))
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
        "-subj", "/CN=Orvik Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    ext = folder / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
        "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return ca, cert, key


class ServerUntagged(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.log = self.data / "OrvikServer.log"
        ca, cert, key = make_certificates(self.home.root)
        FakeMusicBrainz.requests = []
        FakeMusicBrainz.search_redirect = None
        FakeMusicBrainz.release_cut = None
        self.mb = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeMusicBrainz)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.mb.socket = context.wrap_socket(self.mb.socket, server_side=True)
        threading.Thread(target=self.mb.serve_forever, daemon=True).start()
        self.addCleanup(self.mb.server_close)
        self.addCleanup(self.mb.shutdown)
        self.music = self.home.root / "Music"
        self.album = self.music / "The Band - First Light"
        self.files = [self.album / f"{i:02d}.wav" for i in (1, 2, 3)]
        for i, f in enumerate(self.files, 1):
            make_wav(f, i)
        (self.home.root / "outside.png").write_bytes(b"\x89PNG\r\n\x1a\n")
        (self.data / "OrvikServer.ini").write_text(
            "[UPnP]\nfriendlyName=Untagged Test Server\n"
            f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={self.music}\n"
            f"[Logging]\nlogFile={self.log}\nlogLevel=1\n"
            f"[Lookups]\nmusicBrainzUrl=https://127.0.0.1:{self.mb.server_address[1]}\n"
            f"musicBrainzContact=tests@example.invalid\nwebCaFile={ca}\n")
        self.proc = harness.start([str(SERVER)], self.home.env(), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: self.proc.poll() is None and harness.interrupt(self.proc))
        harness.wait_for_text(self.log, "scan", proc=self.proc, timeout=60)
        deadline = time.time() + 60
        while True:  # the log line may come before the web port listens
            try:
                self.get("/api/untagged")
                break
            except urllib.error.URLError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def url(self, path):
        return f"http://127.0.0.1:{self.home.http_port}{path}"

    def get(self, path, headers=None):
        req = urllib.request.Request(self.url(path), headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def post(self, path, fields, guard=True):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if guard:
            headers["X-Setup"] = "1"
        req = urllib.request.Request(self.url(path), data=urllib.parse.urlencode(fields).encode(), headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            body = e.read()
            return e.code, json.loads(body) if body else None

    def document(self):
        status, _, body = self.get("/api/untagged")
        self.assertEqual(status, 200)
        return json.loads(body)

    def wait_album(self, test, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            albums = self.document()["albums"]
            if albums and test(albums[0]):
                return albums[0]
            time.sleep(0.3)
        self.fail(f"album never reached the state: {self.document()}")

    def wait_folder(self, folder, test, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for a in self.document()["albums"]:
                if a["folder"] == str(folder) and test(a):
                    return a
            time.sleep(0.3)
        self.fail(f"{folder} never reached the state: {self.document()}")

    def browse_titles(self):
        envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>{}</ObjectID>'
                    '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
                    '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')

        def browse(oid):
            req = urllib.request.Request(self.url("/ctl/ContentDirectory"), data=envelope.format(oid).encode(),
                                         headers={"Content-Type": 'text/xml; charset="utf-8"',
                                                  "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
            with urllib.request.urlopen(req, timeout=20) as r:
                result = ET.fromstring(r.read()).find(".//Result").text
            return ET.fromstring(result)

        ns = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/",
              "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}
        albums = browse("A").findall("d:container", ns)
        out = {}
        for a in albums:
            out[a.find("dc:title", ns).text] = [(i.find("dc:title", ns).text, i.find("upnp:artist", ns).text
                                                 if i.find("upnp:artist", ns) is not None else None)
                                                for i in browse(a.get("id")).findall("d:item", ns)]
        return out

    def test_lookup_choose_preview_use_and_write(self):
        before = {f.name: chunks(f.read_bytes()) for f in self.files}
        album = self.wait_album(lambda a: True)
        self.assertEqual(album["status"], "none")
        self.assertEqual(album["tracks"], 3)
        key = album["key"]

        status, _, page = self.get("/untagged")
        self.assertEqual(status, 200)
        self.assertIn(b"Untagged albums", page)

        self.assertEqual(self.post("/api/untagged/lookup", {"album": key}, guard=False),
                         (403, {"ok": False, "error": "forbidden"}))
        self.assertEqual(self.post("/api/untagged/lookup", {"album": "/no/such/album.wav"})[1]["ok"], False)
        status, answer = self.post("/api/untagged/lookup", {"album": key})
        self.assertEqual((status, answer), (200, {"ok": True, "message": "queued"}))
        album = self.wait_album(lambda a: a["status"] == "choose")
        self.assertEqual([c["id"] for c in album["cands"]], [RELEASE_A, RELEASE_B])
        self.assertEqual(album["cands"][0]["how"], "name")
        self.assertEqual(album["cands"][1]["tracks"], 4)
        self.assertEqual(album["note"], "2 release(s) found - choose one")
        path, agent, accept = FakeMusicBrainz.requests[-1]
        self.assertTrue(path.startswith("/ws/2/release/?query=release%3A"), path)
        self.assertRegex(agent, r"^OrvikServer/\S+ \( tests@example\.invalid \)$")
        self.assertEqual(accept, "application/xml")

        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": "../../etc"})[1],
                         {"ok": False, "message": "not one of the releases found"})
        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": RELEASE_A})[1]["ok"], True)
        album = self.wait_album(lambda a: a["status"] == "preview")
        self.assertTrue(album["lengthsOk"])
        self.assertEqual(album["note"], "the release's tracks agree with the files")
        fields = [f["fields"] for f in album["files"]]
        self.assertEqual([f["Title"]["new"] for f in fields], ["Dawn", "Noon", "Dusk"])
        self.assertEqual(fields[0]["Year"]["new"], "2003")
        self.assertEqual(fields[2]["Composer"]["new"], "Composer 3")
        self.assertEqual([f["write"] for f in album["files"]], [True, True, True])

        # Use keeps the tags in the server: the files stay as they were.
        self.assertEqual(self.post("/api/untagged/use", {"album": key})[1]["ok"], True)
        self.assertEqual(self.post("/api/untagged/use", {"album": key})[1]["message"],
                         "nothing to use - look it up and choose a release first")
        self.assertEqual({f.name: chunks(f.read_bytes()) for f in self.files}, before)

        # Choose again and write into the files.
        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": RELEASE_A})[1]["ok"], True)
        self.wait_album(lambda a: a["status"] == "preview")
        status, answer = self.post("/api/untagged/write", {"album": key})
        self.assertEqual(answer, {"ok": True, "message": "writing tags into 3 file(s)"})
        deadline = time.time() + 40
        while time.time() < deadline:
            after = {f.name: chunks(f.read_bytes()) for f in self.files}
            if all(b"id3 " in c for c in after.values()):
                break
            time.sleep(0.3)
        for name, c in after.items():
            self.assertIn(b"id3 ", c, name)
            self.assertEqual(c[b"data"], before[name][b"data"], name)
            self.assertEqual(c[b"fmt "], before[name][b"fmt "], name)

        deadline = time.time() + 40
        titles = {}
        while time.time() < deadline:
            try:
                titles = self.browse_titles()
            except urllib.error.HTTPError:
                # A rescan that publishes between the two Browses retires the album's id (701).
                titles = {}
            if "First Light" in titles:
                break
            time.sleep(0.5)
        self.assertEqual(titles.get("First Light"), [("Dawn", "The Band"), ("Noon", "The Band"), ("Dusk", "The Band")])

    def test_image_route_refusals(self):
        key = self.wait_album(lambda a: True)["key"]
        outside = str(self.home.root / "outside.png")
        for src in (outside, str(self.album / "01.wav"), "/etc/passwd", str(self.album / ".." / ".." / "outside.png"),
                    "http://127.0.0.1:1/x.png"):
            status, headers, body = self.get("/api/untagged/image?" + urllib.parse.urlencode({"album": key,
                                                                                                "src": src}))
            self.assertEqual(status, 404, src)
            self.assertNotIn(b"root:", body)
        # A web address needs the page's own (guarded) request, and even then no local address.
        status, _, body = self.get("/api/untagged/image?" + urllib.parse.urlencode(
            {"album": key, "src": "http://127.0.0.1:1/x.png"}), {"X-Setup": "1"})
        self.assertEqual(status, 404)
        self.assertTrue(body.startswith(b"image not fetched: "), body)
        status, _, body = self.get("/api/untagged/image?" + urllib.parse.urlencode(
            {"album": "nope", "src": str(self.album / "cover.png")}))
        self.assertEqual((status, body), (404, b"the album is no longer in the library"))
        self.assertEqual(self.post("/api/untagged/savecover", {"album": key, "src": outside}, guard=False)[0], 403)
        # Hostile parameters get refusals, and the server goes on answering.
        for action, fields in (("lookup", {"album": "x" * 6000}), ("choose", {"album": key, "release": "\0" * 2000}),
                               ("discard", {"album": ""}), ("use", {"album": key}), ("write", {"album": "\n"}),
                               ("apply", {"ids": "\n" * 2000}), ("reject", {"ids": "cover:" + "y" * 5000})):
            status, answer = self.post("/api/untagged/" + action, fields)
            self.assertEqual(status, 200, action)
            self.assertIn("message", answer, action)
        self.assertEqual(self.post("/api/untagged/reject", {"ids": "z" * 100000})[0], 413)  # bodies are bounded
        self.assertEqual(self.post("/api/untagged/nothing", {"album": key})[0], 404)
        status, _, _ = self.get("/api/untagged/image?album=%00&src=%00")
        self.assertEqual(status, 404)
        self.assertEqual(self.document()["albums"][0]["status"], "none")


    def test_cover_shown_and_saved(self):
        key = self.wait_album(lambda a: True)["key"]
        source = self.album / "scan.png"
        source.write_bytes(png_bytes(40, 30, (10, 200, 30)))
        query = urllib.parse.urlencode({"album": key, "src": str(source)})
        status, headers, body = self.get("/api/untagged/image?" + query)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(headers["X-Image-Size"], "40x30")
        self.assertEqual(body[:3], b"\xff\xd8\xff")
        status, answer = self.post("/api/untagged/savecover", {"album": key, "src": str(source)})
        self.assertEqual(answer, {"ok": True, "message": f"saved {self.album}/Cover.jpg (40 x 30 px)"})
        self.assertEqual((self.album / "Cover.jpg").read_bytes(), body)
        self.assertFalse((self.album / "Cover.jpg.orviktmp").exists())
        deadline = time.time() + 30
        while not self.document()["albums"][0]["hasCover"] and time.time() < deadline:
            time.sleep(0.3)
        self.assertTrue(self.document()["albums"][0]["hasCover"])

    def test_image_bomb_is_refused_and_never_saved(self):
        # 16000 x 16000 px declared in a few hundred bytes: refused on its header, at once.
        key = self.wait_album(lambda a: True)["key"]
        bomb = self.album / "bomb.png"
        bomb.write_bytes(png_declaring(16000, 16000))
        self.assertLess(bomb.stat().st_size, 1000)
        refusal = b"the image is too large (16000 x 16000 px; at most 36 megapixels)"
        status, _, body = self.get("/api/untagged/image?" + urllib.parse.urlencode({"album": key, "src": str(bomb)}))
        self.assertEqual((status, body), (404, refusal))
        self.assertEqual(self.post("/api/untagged/savecover", {"album": key, "src": str(bomb)}),
                         (200, {"ok": False, "message": refusal.decode()}))
        self.assertFalse((self.album / "Cover.jpg").exists())
        # The bound is on the pixels, not the file: an image within it is shown as before.
        fine = self.album / "fine.png"
        fine.write_bytes(png_bytes(300, 200, (1, 2, 3)))
        status, headers, _ = self.get("/api/untagged/image?" + urllib.parse.urlencode({"album": key, "src": str(fine)}))
        self.assertEqual((status, headers.get("X-Image-Size")), (200, "300x200"))

    def test_lookup_redirects_are_checked(self):
        key = self.wait_album(lambda a: True)["key"]
        port = self.mb.server_address[1]
        query = "/ws/2/release/?query=x&limit=10"
        refused = "redirected to a refused address ("
        for target, note in ((f"http://127.0.0.1:{port}{query}", refused + "only https addresses are followed)"),
                             (f"https://127.0.0.1:{port}{query}", refused + "not a public address)"),
                             (f"https://10.1.2.3{query}", refused + "not a public address)"),
                             (f"https://localhost:{port}{query}", refused + "not a public address)")):
            FakeMusicBrainz.search_redirect = target
            FakeMusicBrainz.requests = []
            self.assertEqual(self.post("/api/untagged/lookup", {"album": key})[1]["ok"], True)
            album = self.wait_album(lambda a: a["status"] == "failed")
            self.assertEqual(album["note"], note, target)
            self.assertEqual(album["cands"], [], target)
            self.assertEqual(len(FakeMusicBrainz.requests), 1, target)  # the redirect was not followed

    def test_cut_release_answer_is_a_failure(self):
        key = self.wait_album(lambda a: True)["key"]
        whole = release_xml(["Dawn", "Noon", "Dusk"])
        FakeMusicBrainz.release_cut = whole.index("<title>First Light</title>") + len("<title>First Li")
        self.assertEqual(self.post("/api/untagged/lookup", {"album": key})[1]["ok"], True)
        self.wait_album(lambda a: a["status"] == "choose")
        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": RELEASE_A})[1]["ok"], True)
        album = self.wait_album(lambda a: a["status"] == "failed")
        self.assertEqual(album["note"], "MusicBrainz's answer could not be read")
        self.assertEqual(album["files"], [])
        # Whole again: the same choice gives the preview.
        FakeMusicBrainz.release_cut = None
        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": RELEASE_A})[1]["ok"], True)
        album = self.wait_album(lambda a: a["status"] == "preview")
        self.assertEqual(len(album["files"]), 3)

    def test_write_with_no_wav_file_keeps_the_tags_in_use(self):
        folder = self.music / "The Band - First Light (FLAC)"
        flacs = [folder / f"{i:02d}.flac" for i in (1, 2, 3)]
        for f in flacs:
            make_flac(f, 2)
        self.assertEqual(self.post("/api/rescan", {})[0], 200)
        key = self.wait_folder(folder, lambda a: True)["key"]
        self.assertEqual(self.post("/api/untagged/lookup", {"album": key})[1]["ok"], True)
        self.wait_folder(folder, lambda a: a["status"] == "choose")
        self.assertEqual(self.post("/api/untagged/choose", {"album": key, "release": RELEASE_A})[1]["ok"], True)
        album = self.wait_folder(folder, lambda a: a["status"] == "preview")
        self.assertTrue(album["lengthsOk"])
        self.assertEqual([f["why"] for f in album["files"]], ["not WAV"] * 3)
        before = [f.read_bytes() for f in flacs]
        note = "in use for browsing - no WAV file to write the tags into (3 file(s) not WAV)"
        self.assertEqual(self.post("/api/untagged/write", {"album": key}), (200, {"ok": True, "message": note}))
        album = self.wait_folder(folder, lambda a: a["status"] != "preview")
        self.assertEqual((album["status"], album["note"]), ("used", note))
        self.assertEqual([f.read_bytes() for f in flacs], before)
        # The tags reach the control points without another step.
        deadline = time.time() + 40
        titles = {}
        while time.time() < deadline:
            try:
                titles = self.browse_titles()
            except urllib.error.HTTPError:
                # A rescan that publishes between the two Browses retires the album's id (701).
                titles = {}
            if "First Light" in titles:
                break
            time.sleep(0.5)
        self.assertEqual(titles.get("First Light"), [("Dawn", "The Band"), ("Noon", "The Band"), ("Dusk", "The Band")])

    def test_service_certificate_needs_the_trust_anchor(self):
        harness.interrupt(self.proc)
        ini = self.data / "OrvikServer.ini"
        ini.write_text("\n".join(l for l in ini.read_text().splitlines() if not l.startswith("webCaFile=")) + "\n")
        self.proc = harness.start([str(SERVER)], self.home.env(), stdout=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            try:
                key = self.document()["albums"][0]["key"]
                break
            except (urllib.error.URLError, IndexError, ConnectionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.3)
        self.assertEqual(self.post("/api/untagged/lookup", {"album": key})[1]["ok"], True)
        album = self.wait_album(lambda a: a["status"] == "failed")
        self.assertEqual(album["note"], "the certificate of 127.0.0.1 is not trusted")
        self.assertEqual(FakeMusicBrainz.requests, [])

    def test_cover_from_another_copy(self):
        self.wait_album(lambda a: True)
        copy = self.music / "Copy" / self.album.name
        for i in (1, 2, 3):
            make_wav(copy / f"{i:02d}.wav", 10 + i)
        image = png_bytes(8, 8, (1, 2, 3))
        (copy / "folder.png").write_bytes(image)
        self.assertEqual(self.post("/api/rescan", {})[0], 200)
        deadline = time.time() + 40
        while time.time() < deadline:
            offers = self.document()["local"]
            if offers:
                break
            time.sleep(0.3)
        self.assertEqual(len(offers), 1, offers)
        offer = offers[0]
        self.assertEqual(offer["kind"], "cover")
        self.assertEqual(offer["targets"], [f"{self.album}/cover.png"])
        self.assertEqual(offer["from"], str(copy / "folder.png"))
        self.assertEqual(self.post("/api/untagged/apply", {"ids": offer["id"]}, guard=False)[0], 403)
        status, answer = self.post("/api/untagged/apply", {"ids": offer["id"] + "\n\nunknown:id"})
        self.assertEqual(answer, {"ok": True, "message": "1 cover(s) copied, 0 genre(s) filled"})
        self.assertEqual((self.album / "cover.png").read_bytes(), image)
        status, answer = self.post("/api/untagged/reject", {"ids": offer["id"] + "\nno colon\ngenre:/not/an/album"})
        self.assertEqual(answer, {"ok": True, "message": "3 item(s) will not be offered again"})

    @unittest.skipUnless(NODE and (BROWSER_DIR / "node_modules" / "playwright-core").is_dir(),
                         "node and playwright-core (scripts/setup.sh --tests) are needed")
    def test_page_in_browser(self):
        self.wait_album(lambda a: True)
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, PAGE_URL=self.url("/untagged"), CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "server_untagged_page.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(self.document()["albums"][0]["status"], "used")


if __name__ == "__main__":
    unittest.main()
