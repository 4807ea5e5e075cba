"""What the fake HTTP servers of the tests share: listening on 127.0.0.1 only, telling the test
the port, and living exactly as long as the test keeps their standard input open."""
import os
import sys
import threading
from http.server import ThreadingHTTPServer


def serve(handler_class):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends when the test closes our standard input (or dies), so no server outlives its test.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


def send_body(handler, status, body, content_type="application/json", extra_headers=()):
    """Writes one whole answer with its length."""
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    for name, value in extra_headers:
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.write(body)
    handler.wfile.flush()
