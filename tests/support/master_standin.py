#!/usr/bin/env python3
"""A community master of our own for the tests, on 127.0.0.1 at a free port.

It prints its port on the first line of its standard output, records every
request (method, path, headers, body, how many requests were in flight when
it arrived) as one JSON line in the record file, and answers from the script
file, which it reads again at every request:

    {"serial": 3, "paths": {"/api/x": [{"status": 200, "body": "{}", "delay": 0.5}, ...]}}

The replies of a path are used in turn, the last one for every request after
it; a new serial starts every path from its first reply again. A path without
a script answers 404. Paths are matched without their query.
"""

import argparse
import http.server
import json
import sys
import threading
import time


class StandIn:
    def __init__(self, record_path, script_path):
        self.record_path = record_path
        self.script_path = script_path
        self.lock = threading.Lock()
        self.in_flight = 0
        self.serial = None
        self.used = {}

    def script_reply(self, path):
        try:
            with open(self.script_path, "r", encoding="utf-8") as handle:
                script = json.load(handle)
        except (OSError, ValueError):
            script = {}
        with self.lock:
            serial = script.get("serial")
            if serial != self.serial:
                self.serial = serial
                self.used = {}
            replies = script.get("paths", {}).get(path)
            if not replies:
                return {"status": 404, "body": ""}
            index = self.used.get(path, 0)
            self.used[path] = index + 1
            return replies[min(index, len(replies) - 1)]

    def record(self, entry):
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry) + "\n")
                handle.flush()


def make_handler(standin):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            with standin.lock:
                standin.in_flight += 1
                in_flight = standin.in_flight
            try:
                standin.record({
                    "method": self.command,
                    "path": self.path,
                    "headers": {name.lower(): value for name, value in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "in_flight": in_flight,
                })
                reply = standin.script_reply(self.path.split("?", 1)[0])
                delay = float(reply.get("delay", 0))
                if delay > 0:
                    time.sleep(delay)
                data = reply.get("body", "").encode("utf-8")
                try:
                    self.send_response(int(reply.get("status", 200)))
                    self.send_header("Content-Type", reply.get("content_type", "application/json"))
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass
            finally:
                with standin.lock:
                    standin.in_flight -= 1

        def do_GET(self):
            self.answer()

        def do_POST(self):
            self.answer()

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    standin = StandIn(args.record, args.script)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(standin))
    server.daemon_threads = True
    server.request_queue_size = 64
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    # The test ends the stand-in by closing our standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
