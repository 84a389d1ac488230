"""Loopback HTTPS server for the self-update tests.

Usage: update_server.py ROUTES_JSON REQUEST_LOG CERT KEY
Prints the port it bound (127.0.0.1, port 0) on its first line, then serves until killed.
ROUTES_JSON is re-read on every request: {"/path": {"status": 200, "file": "/abs/body",
"body": "text", "delay": seconds before the answer, "drip": [bytes, seconds] to send the
body in pieces with pauses, "content_length": "omit" | "text" (default: the body's length),
"truncate": n (send only the first n bytes), "location": "url"}}. Every request is
appended to REQUEST_LOG as one JSON line: {"path", "headers"}.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES, LOG, CERT, KEY = sys.argv[1:5]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        # The path exactly as the client sent it (the handler itself folds a leading "//").
        path = self.requestline.split(" ")[1]
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(ROUTES) as f:
                routes = json.load(f)
        except Exception:
            routes = {}
        route = routes.get(path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        time.sleep(route.get("delay", 0))
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        cl = route.get("content_length")
        if cl is None:
            self.send_header("Content-Length", str(len(body)))
        elif cl != "omit":
            self.send_header("Content-Length", cl)
        self.send_header("Connection", "close")
        self.end_headers()
        if "truncate" in route:
            body = body[: route["truncate"]]
        drip = route.get("drip")
        try:
            if drip:
                step, pause = drip
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(pause)
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
