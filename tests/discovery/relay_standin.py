#!/usr/bin/env python3
"""Stand-in for the retail relay helper in tests.

Reads JOP_RELAY_CONTROL_PORT and JOP_RELAY_CONTROL_TOKEN, connects to
127.0.0.1 and plays the steps of its script. Beside itself it reads
script.json, {"runs": [[step, ...], ...]} (start N plays runs[N-1], the last
one when there are fewer), and appends to relay.log one JSON object a line:
its environment at the start, every line it receives, and what happened to
its connections.

Steps:
  {"connect": true}       open a new control connection (the old one closes)
  {"send": "A\\tB"}        send the text and LF; "{token}" becomes the token
  {"fill": n}             send n bytes of "a" and LF
  {"expect": "VERB"}      read lines until one starts with VERB
  {"wait_closed": true}   read until the server closes the connection
  {"probe": true}         try one more connection and log whether it opened
  {"close": true}         close the control connection and stay
  {"sleep": seconds}
  {"exit": code}
After the last step it reads until the server closes the connection (or
waits to be stopped when it has none) and exits with 0.
"""
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 60.0


def log(record):
    with open(os.path.join(HERE, "relay.log"), "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


class Control:
    def __init__(self, run, port, token):
        self.run = run
        self.port = port
        self.token = token
        self.sock = None
        self.buffer = b""

    def connect(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        self.buffer = b""
        log({"run": self.run, "connected": True})

    def send(self, text):
        self.sock.sendall(text.replace("{token}", self.token).encode("utf-8") + b"\n")

    def read_line(self):
        """The next line, or None at the end of the stream."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        text = line.decode("ascii")
        log({"run": self.run, "recv": text})
        return text

    def expect(self, verb):
        while True:
            line = self.read_line()
            if line is None:
                log({"run": self.run, "closed": True})
                return
            if line.split("\t")[0] == verb:
                return

    def wait_closed(self):
        while self.read_line() is not None:
            pass
        log({"run": self.run, "closed": True})

    def probe(self):
        try:
            extra = socket.create_connection(("127.0.0.1", self.port), timeout=2.0)
            extra.close()
            log({"run": self.run, "probe": "connected"})
        except OSError:
            log({"run": self.run, "probe": "refused"})


def next_run():
    counter = os.path.join(HERE, "runs.txt")
    run = 1
    if os.path.exists(counter):
        with open(counter, encoding="ascii") as f:
            run = int(f.read().strip() or "0") + 1
    with open(counter, "w", encoding="ascii") as f:
        f.write(str(run))
    return run


def main():
    run = next_run()
    log({"run": run, "env": dict(os.environ), "cwd": os.getcwd()})
    with open(os.path.join(HERE, "script.json"), encoding="utf-8") as f:
        runs = json.load(f)["runs"]
    steps = runs[min(run, len(runs)) - 1]
    control = Control(run, int(os.environ["JOP_RELAY_CONTROL_PORT"]), os.environ["JOP_RELAY_CONTROL_TOKEN"])
    for step in steps:
        if "connect" in step:
            control.connect()
        elif "send" in step:
            control.send(step["send"])
        elif "fill" in step:
            control.sock.sendall(b"a" * step["fill"] + b"\n")
        elif "expect" in step:
            control.expect(step["expect"])
        elif "wait_closed" in step:
            control.wait_closed()
        elif "probe" in step:
            control.probe()
        elif "close" in step:
            control.sock.close()
            control.sock = None
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "exit" in step:
            log({"run": run, "exit": step["exit"]})
            sys.exit(step["exit"])
    if control.sock is not None:
        control.wait_closed()
    else:
        time.sleep(LIMIT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
