#!/usr/bin/env python3
"""A stand-in for the maker's update server, for tests and for trying the
self-update by hand.

Serves the files of --root over HTTP/1.1 (GET /<name>; the update manifest is
just one of them), logs every request, and lets a test script how a path is
answered. Standard library only. Listens on 127.0.0.1; prints "PORT <n>" once
it listens and nothing else on stdout. Exits when its stdin closes (unless
--ignore-stdin) and on SIGTERM.

Control actions (POST /_test/<action>, a JSON object in, JSON out):
  script         path (exact, e.g. "/nimbrel.AppImage") + any of:
                   status    answer with this status (body: the file, or "body")
                   body      text sent in place of the file
                   length    "exact" (default), "none" (no Content-Length; the
                             connection closes after the body) or "zero"
                             (Content-Length: 0 and no body)
                   cut_after close the connection after this many body bytes,
                             although the full length was announced
                   chunk     bytes per write (default 65536)
                   endless   true: after the body, filler bytes without end,
                             until the client goes away (no Content-Length
                             unless "announce" gives one)
                   announce  the Content-Length sent, whatever follows
                   redirect  answer 302 (or "status") with this Location (and,
                             with "endless", a body without end)
                   endless_headers  true: header lines without end
                   gate      true: wait for open_gate before sending the body
                   times     how many requests it holds for (<= 0: all; default 1)
  open_gate      lets every request waiting at the gate go on (and later ones pass)
  clear_scripts  forgets every script and closes the gate again
  requests       -> {"requests": [{"method", "path", "headers": {lower-case name: value}}]}
"""

import argparse
import http.server
import itertools
import json
import os
import signal
import sys
import threading

from console_server import exit_when_stdin_closes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ignore-stdin", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    lock = threading.Lock()
    gate = threading.Event()
    scripts = []
    log = []

    def take_script(path):
        with lock:
            for s in scripts:
                if s["path"] == path:
                    times = int(s.get("times", 1))
                    if times > 0:
                        s["times"] = times - 1
                        if s["times"] == 0:
                            scripts.remove(s)
                    return dict(s)
        return {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply_json(self, value, status=200):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if not self.path.startswith("/_test/"):
                return self.reply_json({"message": "not found"}, 404)
            try:
                body = json.loads(raw or b"{}")
            except ValueError:
                return self.reply_json({"message": "bad json"}, 400)
            action = self.path[len("/_test/"):]
            with lock:
                if action == "script":
                    scripts.append(body)
                    return self.reply_json({})
                if action == "open_gate":
                    gate.set()
                    return self.reply_json({})
                if action == "clear_scripts":
                    scripts.clear()
                    gate.clear()
                    return self.reply_json({})
                if action == "requests":
                    return self.reply_json({"requests": list(log)})
            return self.reply_json({"message": "unknown action"}, 404)

        def do_GET(self):
            s = take_script(self.path)
            name = self.path.split("?", 1)[0].lstrip("/")
            file = os.path.realpath(os.path.join(root, name))
            data = None
            if "body" in s:
                data = s["body"].encode()
            elif name and file.startswith(root + os.sep) and os.path.isfile(file):
                with open(file, "rb") as f:
                    data = f.read()
            # Logged once the answer is fixed: a test that sees the request may
            # change the file without changing this answer.
            with lock:
                log.append({
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                })
            if s.get("endless_headers"):
                self.close_connection = True
                self.send_response(200)
                self.flush_headers()
                try:
                    for n in itertools.count():
                        self.wfile.write(b"X-Relleno-%d: %s\r\n" % (n, b"z" * 1000))
                except OSError:
                    pass
                return
            if "redirect" in s:
                self.send_response(int(s.get("status", 302)))
                self.send_header("Location", s["redirect"])
                if not s.get("endless"):
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_header("Connection", "close")
                self.end_headers()
                self.send_without_end(max(1, int(s.get("chunk", 65536))))
                return
            status = int(s.get("status", 200 if data is not None else 404))
            if data is None:
                data = b"not found"
            endless = bool(s.get("endless"))
            length = s.get("length", "none" if endless else "exact")
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if name.endswith(".json")
                             else "application/octet-stream")
            if "announce" in s:
                self.send_header("Content-Length", str(int(s["announce"])))
            elif length == "exact":
                self.send_header("Content-Length", str(len(data)))
            elif length == "zero":
                self.send_header("Content-Length", "0")
                data = b""
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.flush()
            if s.get("gate"):
                gate.wait(120)
            limit = s.get("cut_after")
            if limit is not None:
                data = data[:int(limit)]
            chunk = max(1, int(s.get("chunk", 65536)))
            for i in range(0, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                self.wfile.flush()
            if limit is not None:
                self.close_connection = True
            if endless:
                self.send_without_end(chunk)

        def send_without_end(self, chunk):
            """Filler bytes until the client goes away."""
            self.close_connection = True
            filler = b"\x5a" * chunk
            try:
                while True:
                    self.wfile.write(filler)
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    if not args.ignore_stdin:
        threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
