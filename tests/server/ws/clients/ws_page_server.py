"""Serves this folder on 127.0.0.1 for headless Chromium. A page may hold its load open with a
script from /hold until it calls /release, so that the browser dumps the page only once a
WebSocket reply is in (or after 30 s).

Usage: ws_page_server.py PORT (0: any free one; run with /usr/bin/python3)
"""
import http.server
import os
import sys
import threading

# Waits are nominal times multiplied by the tests' time factor (larger under the sanitizers).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))

released = threading.Event()


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hold"):
            released.wait(30 * SCALE)
            self.reply_empty()
        elif self.path.startswith("/release"):
            released.set()
            self.reply_empty()
        else:
            super().do_GET()

    def reply_empty(self):
        self.send_response(204)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()

    def log_message(self, *args):
        pass


os.chdir(os.path.dirname(os.path.abspath(__file__)))
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
# With port 0 the caller learns the port taken from this line.
print("Serving on port %d" % server.server_address[1], flush=True)
server.serve_forever()
