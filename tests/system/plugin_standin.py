#!/usr/bin/env python3
"""A stand-in plug-in for the media server's plug-in tests.

It speaks the plug-in protocol: "--port", "--server-port" and "--data" on the
command line, the token in ORVIK_PLUGIN_TOKEN, HTTP on 127.0.0.1:<port>.
What it does is chosen by the file "mode" in its own folder (its working
folder): "serve" (the default), "exit" (ends at once with code 3), "mute"
(accepts connections and never answers), "escape" and "escape-exit" (first
leave a helper running in a session of its own, as a daemon does, and write
its process id as a line to "escaped.txt" in the data folder; then serve, or
end at once). Every start appends "<port> <token> <argv>" as one JSON line to
"runs.jsonl" in its data folder.

Pages:
  /echo...            JSON: method, path, the headers it got, body length
  /redirect-local     302 to /inner/page
  /redirect-away      302 to http://example.invalid/away
  /big?n=<bytes>      a body of that many bytes
  /headers            an answer with headers the proxy copies and ones it drops
  /call/folders       calls the server's /pluginapi/folders with its token
  /call/rescan        POSTs the server's /pluginapi/rescan with its token
  /call/folders?token=<t>  the same with another token
"""
import http.client
import http.server
import json
import os
import socket
import sys
import time


def arg(name):
    argv = sys.argv[1:]
    if name in argv and argv.index(name) + 1 < len(argv):
        return argv[argv.index(name) + 1]
    return None


def log(level, text):
    stamp = time.strftime("%H:%M:%S") + ".000"
    print("[%s] [%s] standin: %s" % (stamp, level, text), flush=True)


PORT = int(arg("--port") or 0)
SERVER_PORT = int(arg("--server-port") or 0)
DATA = arg("--data") or "."
TOKEN = os.environ.get("ORVIK_PLUGIN_TOKEN", "")
try:
    with open("mode") as f:
        MODE = f.read().strip() or "serve"
except OSError:
    MODE = "serve"

with open(os.path.join(DATA, "runs.jsonl"), "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "port": PORT, "token": TOKEN, "argv": sys.argv[1:], "cwd": os.getcwd(),
                        "server_port": SERVER_PORT}) + "\n")

log("INFO", "mode %s on port %d" % (MODE, PORT))


def leave_a_daemon():
    """Double fork with setsid between: the helper leaves this process group
    and, once its parent has ended, this process too."""
    ready_r, ready_w = os.pipe()
    middle = os.fork()
    if middle == 0:
        os.setsid()
        if os.fork() == 0:
            with open(os.path.join(DATA, "escaped.txt"), "a") as f:
                f.write("%d\n" % os.getpid())
            os.write(ready_w, b"x")
            while True:
                time.sleep(60)
        os._exit(0)
    os.waitpid(middle, 0)
    os.read(ready_r, 1)  # the helper's id is written


if MODE.startswith("escape"):
    leave_a_daemon()
    MODE = "exit" if MODE == "escape-exit" else "serve"
if MODE == "exit":
    sys.stderr.write("giving up at once\n")
    sys.exit(3)


def call_server(method, path, token):
    conn = http.client.HTTPConnection("127.0.0.1", SERVER_PORT, timeout=10)
    conn.request(method, path, body=b"" if method == "POST" else None,
                 headers={"X-Plugin-Token": token} if token is not None else {})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log("DEBUG", fmt % args)

    def send(self, status, body, ctype="application/json", headers=()):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/echo"):
            out = {"method": self.command, "path": path, "body_length": len(body),
                   "body": body.decode("latin-1") if len(body) < 65536 else "",
                   "headers": {k: v for k, v in self.headers.items()}}
            self.send(200, json.dumps(out).encode())
        elif path == "/redirect-local":
            self.send(302, b"", None, [("Location", "/inner/page")])
        elif path == "/redirect-away":
            self.send(302, b"", None, [("Location", "http://example.invalid/away")])
        elif path.startswith("/big?n="):
            self.send(200, b"x" * int(path[7:]), "application/octet-stream")
        elif path == "/headers":
            self.send(201, b"made", None, [("Cache-Control", "max-age=5"),
                                           ("Content-Disposition", "attachment; filename=\"a.txt\""),
                                           ("Set-Cookie", "dropped=1"), ("X-Other", "dropped")])
        elif path.startswith("/call/"):
            token = TOKEN
            if "?token=" in path:
                token = path.split("?token=", 1)[1]
                path = path.split("?", 1)[0]
            target = "/pluginapi/folders" if path == "/call/folders" else "/pluginapi/rescan"
            status, got = call_server("GET" if path == "/call/folders" else "POST", target, token)
            self.send(200, json.dumps({"status": status, "body": got.decode("utf-8", "replace")}).encode())
        else:
            self.send(404, b"not here", "text/plain")

    do_GET = answer
    do_POST = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


if MODE == "mute":
    s = socket.socket()
    s.bind(("127.0.0.1", PORT))
    s.listen(64)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)  # read nothing, answer nothing

Server(("127.0.0.1", PORT), Handler).serve_forever()
