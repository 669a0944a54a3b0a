#!/usr/bin/env python3
"""A test stand-in for the central console.

Listens on 127.0.0.1 and a free port, prints the port on stdout, and records
every request (method, path, headers, body) as one JSON line in the log file.
Answers follow the scripted statuses in order; the last one repeats.

    console_server.py --log FILE [--statuses 200,401,...]

Runs until its standard input closes (the test that started it is done or
gone) or it is killed.
"""
import argparse
import http.server
import json
import os
import sys
import threading


def exit_when_stdin_closes():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--statuses", default="200")
    args = parser.parse_args()
    statuses = [int(s) for s in args.statuses.split(",") if s.strip()] or [200]
    lock = threading.Lock()
    state = {"served": 0}
    log = open(args.log, "a", encoding="utf-8")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                index = min(state["served"], len(statuses) - 1)
                state["served"] += 1
                status = statuses[index]
                record = {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                }
                # Logged before answering: once the client has its answer,
                # the request is in the log.
                log.write(json.dumps(record) + "\n")
                log.flush()
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
