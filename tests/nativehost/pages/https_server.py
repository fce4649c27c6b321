# Serves a folder over HTTPS on 127.0.0.1 with the given certificate and keeps what a page posts
# to /results in the given file; prints "port N" once listening.
import functools
import http.server
import os
import ssl
import sys

folder, certificate, key, results = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(results + ".part", "wb") as f:
            f.write(body)
        os.replace(results + ".part", results)
        self.send_response(204)
        self.end_headers()


handler = functools.partial(Handler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
