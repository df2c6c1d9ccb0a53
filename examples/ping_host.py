#!/usr/bin/env python3
"""A minimal ferrovane host: logs in by QR, prints incoming messages, answers "ping" with "pong".

    examples/ping_host.py [--bridge PATH] --data DIR [--gateway URL] [--obs URL]
                          [--profile-cdn URL] [--sticker-cdn URL] [--ca-file PEM] [-- BRIDGE ARGS...]

Arguments after "--" go to the bridge unchanged. Ctrl-C (or SIGTERM) stops the bridge by closing
its standard input and exits with 0 once it has stopped cleanly; a second Ctrl-C kills it.
Standard library only.
"""
import argparse
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

BRIDGE_OPTIONS = ["data", "gateway", "obs", "profile-cdn", "sticker-cdn", "ca-file"]


def parse_args(argv):
    passthrough = []
    if "--" in argv:
        cut = argv.index("--")
        argv, passthrough = argv[:cut], argv[cut + 1:]
    built = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "ferrovane")
    p = argparse.ArgumentParser(description="A minimal ferrovane host that answers ping with pong.")
    p.add_argument("--bridge", default=built if os.access(built, os.X_OK) else shutil.which("ferrovane"),
                   help="the ferrovane binary (default: this checkout's release build, else PATH)")
    for name in BRIDGE_OPTIONS:
        p.add_argument("--" + name, help="passed to the bridge")
    args = p.parse_args(argv)
    if not args.bridge:
        p.error("no ferrovane binary found: give --bridge")
    cmd = [args.bridge]
    for name in BRIDGE_OPTIONS:
        value = getattr(args, name.replace("-", "_"))
        if value is not None:
            cmd.append("--%s=%s" % (name, value))
    return cmd + passthrough


def say(text):
    print(text, flush=True)


class Host:
    def __init__(self, bridge):
        self.bridge = bridge
        self.write_lock = threading.Lock()
        self.next_id = 0
        self.pending = {}  # request id -> method, to name the request an error answers
        self.logging_in = False
        self.login_gave_up = False
        self.stage = None
        # Messages are matched by id, as the bridge may deliver one again; the latest ids are
        # enough. Kept in memory only: after a restart of the host the last pings may get a
        # second pong.
        self.answered = collections.deque(maxlen=1000)

    def request(self, method, params=None):
        with self.write_lock:
            if self.bridge.stdin.closed:
                return  # stopping: nothing more goes out
            self.next_id += 1
            self.pending[self.next_id] = method
            msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
            if params is not None:
                msg["params"] = params
            try:
                self.bridge.stdin.write((json.dumps(msg) + "\n").encode())
                self.bridge.stdin.flush()
            except OSError:
                pass  # the bridge has gone; its exit status tells why

    def close_input(self):
        # Under the lock, so that a request being written goes out whole first.
        with self.write_lock:
            if not self.bridge.stdin.closed:
                try:
                    self.bridge.stdin.close()
                except OSError:
                    pass

    def read_loop(self):
        for raw in self.bridge.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                say("bridge wrote a line that is not JSON: %r" % raw[:200])
                continue
            if not isinstance(msg, dict):
                continue
            if "id" in msg:
                self.on_response(msg)
            elif isinstance(msg.get("params"), dict):
                handler = getattr(self, "on_" + str(msg.get("method")), None)
                if handler:
                    handler(msg["params"])

    def on_response(self, msg):
        method = self.pending.pop(msg.get("id"), "?")
        error = msg.get("error")
        if isinstance(error, dict):
            say("%s failed: %s" % (method, error.get("message")))
            if method == "login.qr":
                self.logging_in = False

    def on_state(self, p):
        stage = p.get("stage")
        # Messages flow once the link is "connected"; the stage alone does not say so.
        shown = (stage, p.get("link"))
        if shown != self.stage:
            self.stage = shown
            name = p["account"].get("name") if isinstance(p.get("account"), dict) else None
            detail = p.get("detail") or name
            say("state: %s, %s%s" % (stage, p.get("link"), " (%s)" % detail if detail else ""))
        if stage == "loggedOut" and not self.logging_in and not self.login_gave_up:
            self.logging_in = True
            self.request("login.qr")

    def on_login(self, p):
        phase = p.get("phase")
        if phase == "qr":
            say("QR code URL: %s" % p.get("url"))
        elif phase == "pin":
            say("login: enter the PIN %s on the phone" % p.get("pin"))
        elif phase in ("scanned", "done"):
            say("login: %s" % phase)
        elif phase == "failed":
            self.logging_in = False
            say("login failed: %s" % p.get("message"))
            # An expired QR code just needs a new one; anything else needs the user first.
            if p.get("error") not in ("LOGIN_EXPIRED", "LOGIN_CANCELED"):
                self.login_gave_up = True
                self.close_input()

    def on_message(self, p):
        m = p.get("message")
        if not isinstance(m, dict):
            return
        text = m.get("text")
        shown = text if m.get("kind") == "text" and isinstance(text, str) else "[%s]" % m.get("kind")
        if m.get("error"):
            shown = "[not opened: %s]" % m["error"]
        say("%s %s%s: %s" % (m.get("chatId"), m.get("from"), " (me)" if m.get("fromMe") else "", shown))
        if (m.get("fromMe") is False and m.get("kind") == "text" and isinstance(text, str)
                and text.strip().lower() == "ping" and m.get("id") not in self.answered):
            self.answered.append(m.get("id"))
            self.request("send.text", {"chatId": m.get("chatId"), "text": "pong", "replyTo": m.get("id")})


def main():
    cmd = parse_args(sys.argv[1:])
    # Set even when started with SIGINT ignored (as background jobs are); SIGTERM does the same.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        # A session of its own: the terminal's Ctrl-C reaches this host only, and the bridge is
        # stopped through its input instead of being killed in the middle of a write.
        bridge = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
    except OSError as e:
        say("cannot start %s: %s" % (cmd[0], e))
        return 1
    host = Host(bridge)
    reader = threading.Thread(target=host.read_loop, daemon=True)
    reader.start()
    try:
        status = bridge.wait()
    except KeyboardInterrupt:
        say("stopping")
        host.close_input()
        try:
            status = bridge.wait()
        except KeyboardInterrupt:
            bridge.kill()
            bridge.wait()
            say("bridge killed")
            return 1
    reader.join()
    say("bridge exited with status %d" % status)
    return 0 if status == 0 and not host.login_gave_up else 1


if __name__ == "__main__":
    sys.exit(main())
