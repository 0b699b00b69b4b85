#!/usr/bin/env python3
"""An RFC 3161 time-stamp server on loopback for the signing test: each
POSTed query is answered by `openssl ts -reply` with the test's own
time-stamping certificate.

    timestamp_server.py CONFIG    openssl's [tsa] configuration

Prints the port it listens on, then serves until it is ended."""
import http.server
import subprocess
import sys
import tempfile

CONFIG = sys.argv[1]


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the name http.server calls)
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = f"{work}/query.tsq"
            reply_file = f"{work}/reply.tsr"
            with open(query_file, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", CONFIG,
                 "-queryfile", query_file, "-out", reply_file],
                capture_output=True, timeout=30, check=False)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):  # noqa: A002 (the base's name)
        sys.stderr.write("time-stamp server: " + (format % args) + "\n")


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
print(server.server_address[1], flush=True)
server.serve_forever()
