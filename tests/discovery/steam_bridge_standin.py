#!/usr/bin/env python3
"""Stand-in for the Steam master helper in tests.

Reads its script from scenario.json beside itself, logs its command line,
working folder, environment, stdin lines and signals to helper.log beside
itself (one JSON object a line), and prints the scripted lines.

scenario.json: {"runs": [run, ...]}; run N uses runs[N-1], the last one
when there are fewer. A run: {"lines": [...], "stderr": [...],
"exit": code or null, "ignore_quit": bool, "ignore_term": bool}.
"""
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def log(record):
    with open(os.path.join(HERE, "helper.log"), "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def main():
    counter = os.path.join(HERE, "runs.txt")
    run = 1
    if os.path.exists(counter):
        with open(counter, encoding="ascii") as f:
            run = int(f.read().strip() or "0") + 1
    with open(counter, "w", encoding="ascii") as f:
        f.write(str(run))
    with open(os.path.join(HERE, "scenario.json"), encoding="utf-8") as f:
        runs = json.load(f)["runs"]
    script = runs[min(run, len(runs)) - 1]

    staged = os.path.join(os.getcwd(), "runtime")
    appid_path = os.path.join(os.getcwd(), "steam_appid.txt")
    log({
        "run": run,
        "argv": sys.argv[1:],
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "appid": open(appid_path, encoding="ascii").read() if os.path.exists(appid_path) else None,
        "runtime": sorted(os.listdir(staged)) if os.path.isdir(staged) else None,
    })

    def on_term(signum, frame):
        log({"run": run, "signal": "TERM"})
        if not script.get("ignore_term"):
            sys.exit(0)

    signal.signal(signal.SIGTERM, on_term)
    for line in script.get("stderr", []):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    for line in script.get("lines", []):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    if script.get("exit") is not None:
        sys.exit(script["exit"])
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        log({"run": run, "stdin": line})
        if line == "QUIT" and not script.get("ignore_quit"):
            return 0
    while script.get("ignore_quit"):
        signal.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())
