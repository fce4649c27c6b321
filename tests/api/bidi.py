"""A small WebDriver BiDi client over python3-websockets: headless Firefox ESR with a profile of its
own (preferences, a test authority in its NSS store), permissions set for an origin, and
expressions evaluated in a page."""

import asyncio
import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

import profiles

# A test out of time ends its script with SIGTERM: leaving through the `with` blocks closes the
# browser and removes its profile.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

# Every wait stretches by the suite's one time factor (a loaded or small machine starts Firefox slowly).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Firefox:
    def __init__(self, preferences, authority, timeout=60 * SCALE, profile=None, first_tab=None, prepare=None):
        """`profile`: a profile the browser made before (kept), else a new one (removed on close).
        `first_tab`: a page Firefox starts with, as a link starts it: no remote control then.
        `prepare(browser)`, when given, runs once the profile and its preferences are there."""
        self.own_profile = profile is None
        self.profile = tempfile.mkdtemp(prefix="orvo-firefox-") if self.own_profile else profile
        self.process = None
        with open(os.path.join(self.profile, "user.js"), "a") as f:
            for name, value in preferences.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        # The page's authority, trusted for web sites in this profile only.
        database = "sql:" + self.profile
        if self.own_profile:
            subprocess.run(["certutil", "-N", "-d", database, "--empty-password"], check=True, capture_output=True)
        subprocess.run(["certutil", "-A", "-d", database, "-t", "C,,", "-n", "test", "-i", authority],
                       check=True, capture_output=True)
        if prepare:
            try:
                prepare(self)
            except BaseException:
                self.close()
                raise
        self.port = None if first_tab else free_port()
        remote = ["--remote-debugging-port", str(self.port), "about:blank"] if self.port else [first_tab]
        self.process = self.start(remote)
        if first_tab:
            return
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), 1):
                    break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise RuntimeError("firefox did not open its remote port")
                time.sleep(0.2)
        self.url = "ws://127.0.0.1:%d/session" % self.port

    def start(self, arguments):
        return subprocess.Popen(
            ["/usr/bin/firefox-esr", "--headless", "--profile", self.profile] + arguments,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # No crash helper that would outlive a browser killed by its test.
            # and what it keeps in the temporary folder goes with its profile.
            env=dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1", TMPDIR=self.profile))

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        if self.process:
            self.stop(self.process)
        if self.own_profile:
            profiles.remove_profile(self.profile)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Session:
    def __init__(self, socket):
        self.socket = socket
        self.ids = itertools.count(1)

    @staticmethod
    async def open(url, timeout=30 * SCALE):
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket = await websockets.connect(url, max_size=None)
                break
            except (OSError, websockets.exceptions.InvalidStatusCode, websockets.exceptions.InvalidHandshake):
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.3)
        session = Session(socket)
        await session.send("session.new", {"capabilities": {}})
        return session

    async def send(self, method, params, timeout=60 * SCALE):
        number = next(self.ids)
        await self.socket.send(json.dumps({"id": number, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.socket.recv(), timeout))
            if reply.get("id") == number:
                if reply.get("type") == "error":
                    raise RuntimeError("%s: %s %s" % (method, reply.get("error"), reply.get("message")))
                return reply.get("result", {})

    async def set_permission(self, name, state, origin):
        await self.send("permissions.setPermission",
                        {"descriptor": {"name": name}, "state": state, "origin": origin})

    async def new_page(self, url):
        created = await self.send("browsingContext.create", {"type": "tab"})
        page = Page(self, created["context"])
        await self.send("browsingContext.navigate", {"context": page.context, "url": url, "wait": "complete"})
        return page

    async def close(self):
        try:
            await self.send("session.end", {}, timeout=10 * SCALE)
        except Exception:
            pass
        await self.socket.close()


class Page:
    def __init__(self, session, context):
        self.session = session
        self.context = context

    async def evaluate(self, expression, timeout=60 * SCALE):
        """The value of the expression (awaited when it is a promise), carried as JSON text."""
        result = await self.session.send("script.evaluate", {
            "expression": "Promise.resolve(%s).then((v) => JSON.stringify(v === undefined ? null : v))" % expression,
            "target": {"context": self.context}, "awaitPromise": True, "resultOwnership": "none"}, timeout)
        if result.get("type") == "exception":
            raise RuntimeError("%s threw: %s" % (expression, result.get("exceptionDetails")))
        return json.loads(result["result"]["value"])
