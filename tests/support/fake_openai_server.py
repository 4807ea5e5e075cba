#!/usr/bin/env python3
"""A fake OpenAI-compatible endpoint for tests and benchmarks, on 127.0.0.1 only.

The first path segment picks the scripted behaviour, so one server serves every case:
  /ok/...            chat completion or embeddings JSON with a usage member
  /echo/...          200 with the request's method, path, headers, body, HTTP version and the
                     client's port (which tells a reused connection from a new one) as JSON
  /stream/...        an event stream whose pieces are split mid-line and mid-character
  /slow/...          an endless event stream, one piece every 20 ms, until the client leaves
  /quiet/...         one piece, then nothing for ten minutes, then a last piece
  /bench-N/...       an event stream of N answer pieces, written as fast as possible
  /nolf/...          an event stream whose last data line has no line feed, and no "[DONE]"
  /status-NNN/...    status NNN with an error body of the real services' shape
  /empty/...         200 with an empty body
  /badutf8/...       200 with bytes that are not UTF-8
Every request is remembered; GET /_requests answers them as JSON (method, path, headers, body).
Prints "PORT <n>" on its first line of standard output once it listens.
"""
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler

from fake_http import send_body, serve

REQUESTS = []
LOCK = threading.Lock()


def sse_event(content=None, reasoning=None, role=None):
    delta = {}
    if role is not None:
        delta["role"] = role
    if reasoning is not None:
        delta["reasoning_content"] = reasoning
    if content is not None:
        delta["content"] = content
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta}]}, ensure_ascii=False) + "\n\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def version_string(self):
        return "fake-openai"

    # --- helpers ---------------------------------------------------------------------------
    def send_json(self, status, obj, extra_headers=()):
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_bytes(status, body, "application/json", extra_headers)

    def send_bytes(self, status, body, content_type="application/json", extra_headers=()):
        send_body(self, status, body, content_type, extra_headers)

    def start_chunked(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        if not data:
            return
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.flush()

    def end_chunked(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # --- routes ----------------------------------------------------------------------------
    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self.send_json(200, REQUESTS)
            return
        self.do_POST()

    def do_DELETE(self):
        self.do_POST()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw.decode("utf-8", "replace"),
            })
        parts = self.path.split("/")
        scenario = parts[1] if len(parts) > 1 else ""
        embeddings = self.path.endswith("/embeddings")
        try:
            self.route(scenario, embeddings, raw)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def route(self, scenario, embeddings, raw):
        if scenario == "ok":
            if embeddings:
                self.send_json(200, {"object": "list", "data": [{"embedding": [0.5, -0.25], "index": 0}],
                                     "model": "embed-1", "usage": {"prompt_tokens": 4, "total_tokens": 4}})
            else:
                self.send_json(200, {"id": "c1", "object": "chat.completion",
                                     "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello"}}],
                                     "usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}},
                               [("x-papyrel-request-tokens", "40"), ("cf-ray", "abc123")])
        elif scenario == "echo":
            headers = [[k, v] for k, v in self.headers.items()]
            self.send_json(200, {"method": self.command, "path": self.path, "headers": headers,
                                 "body": raw.decode("utf-8", "replace"), "version": self.request_version,
                                 "peerPort": self.client_address[1]})
        elif scenario == "stream":
            self.start_chunked()
            text = (": keep-alive comment\r\n\r\n"
                    + sse_event(role="assistant")
                    + sse_event(reasoning="Let me think")
                    + "event: message\r\nid: 7\r\n"
                    + sse_event(content="Grüße, ")
                    + sse_event(content="€ and 字")
                    + "data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n"
                    + "data: not json\n"
                    + sse_event(content="!", reasoning="done")
                    + "data:  [DONE]  \r\n\r\n"
                    + sse_event(content="after done"))
            data = text.encode("utf-8")
            # Cut into blocks inside every data line and inside every multi-byte character.
            cuts = {m.start() + 3 for m in re.finditer(b"data: ", data)}
            for ch in ("ü", "€", "字"):
                cuts.add(data.find(ch.encode("utf-8")) + 1)
            start = 0
            for cut in sorted(cuts) + [len(data)]:
                if cut <= start:
                    continue
                self.chunk(data[start:cut])
                time.sleep(0.002)
                start = cut
            self.end_chunked()
        elif scenario == "slow":
            self.start_chunked()
            # Bounded: ten minutes at most, far longer than any test waits for an abort to end it.
            i = 0
            end = time.monotonic() + 600
            while time.monotonic() < end:
                self.chunk(sse_event(content="tick %d " % i))
                time.sleep(0.02)
                i += 1
            self.end_chunked()
        elif scenario == "quiet":
            self.start_chunked()
            self.chunk(sse_event(content="first"))
            time.sleep(600)
            self.chunk(sse_event(content="late"))
            self.end_chunked()
        elif scenario.startswith("bench-"):
            n = int(scenario[len("bench-"):])
            self.start_chunked()
            piece = sse_event(content="tok ").encode("utf-8")
            batch = piece * 512
            sent = 0
            while sent + 512 <= n:
                self.chunk(batch)
                sent += 512
            if n - sent:
                self.chunk(piece * (n - sent))
            self.chunk(b"data: [DONE]\n\n")
            self.end_chunked()
        elif scenario == "nolf":
            self.start_chunked()
            self.chunk(sse_event(content="first"))
            self.chunk("data: " + json.dumps({"choices": [{"delta": {"content": "last"}}]}))
            self.end_chunked()
        elif scenario.startswith("status-"):
            status = int(scenario[len("status-"):])
            if status == 429:
                self.send_json(429, {"error": {"message": "Rate limit reached for requests", "type": "requests",
                                               "code": "rate_limit_exceeded"}})
            elif status == 500:
                self.send_json(500, {"error": {"message": "The server had an error while processing your request.",
                                               "code": "server_error"}})
            else:
                self.send_bytes(status, b"upstream unavailable", "text/plain")
        elif scenario == "empty":
            self.send_bytes(200, b"")
        elif scenario == "badutf8":
            self.send_bytes(200, b"{\"x\":\"\xff\xfe\"}")
        else:
            self.send_json(404, {"error": "unknown scenario " + scenario})


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
