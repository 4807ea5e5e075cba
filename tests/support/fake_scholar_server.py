#!/usr/bin/env python3
"""A fake for the scholarly services (OpenAlex works API, the hosted OpenAlex search, NCBI
E-utilities) and the journal-ranking chat endpoint, for tests and benchmarks, on 127.0.0.1 only.

The test programs it with rules, each a JSON object, and the first rule that matches a request
answers it:
  "method"          optional; GET, POST, ...
  "path"            the exact path, without the query
  "query"           optional {name: value}: each query parameter must have exactly this value
  "query_contains"  optional {name: text}: each query parameter must contain this text
  "body_contains"   optional: the request body must contain this text
  "times"           optional: the rule answers at most this many requests
  "status"          default 200
  "content_type"    default "application/json"
  "body"            the answer's text, or
  "json"            a JSON value written as the answer, or
  "echo_title_work" a work object: the answer is a works list holding this work with its
                    "title" set to the request's `search` parameter without its quotes
  "delay_ms"        optional pause before answering
A request that no rule matches gets 404 with {"error": "no rule for <method> <path>"}.

Control routes:
  POST   /_rules     replaces the rules with the JSON array in the body
  GET    /_requests  the requests so far: method, path, query ([name, value] pairs, decoded),
                     headers, body and time (seconds, monotonic)
  DELETE /_requests  forgets them
Prints "PORT <n>" on its first line of standard output once it listens; exits when its standard
input closes.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from fake_http import send_body, serve
from urllib.parse import parse_qsl, urlsplit

RULES = []
REQUESTS = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes; without this each answer on a kept connection would
    # wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def version_string(self):
        return "fake-scholar"

    def send_text(self, status, text, content_type="application/json", extra_headers=()):
        body = text.encode("utf-8") if isinstance(text, str) else text
        send_body(self, status, body, content_type, extra_headers)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        path = parts.path
        query = parse_qsl(parts.query, keep_blank_values=True)
        body = raw.decode("utf-8", "replace")

        if path == "/_rules" and self.command == "POST":
            with LOCK:
                RULES[:] = json.loads(body)
            self.send_text(200, "{}")
            return
        if path == "/_requests":
            with LOCK:
                if self.command == "DELETE":
                    REQUESTS.clear()
                    self.send_text(200, "[]")
                else:
                    self.send_text(200, json.dumps(REQUESTS, ensure_ascii=False))
            return

        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": path,
                "query": [[k, v] for k, v in query],
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
                "time": time.monotonic(),
            })
            rule = self.find_rule(path, dict(query), body)
        if rule is None:
            self.send_text(404, json.dumps({"error": "no rule for %s %s" % (self.command, path)}))
            return
        if rule.get("delay_ms"):
            time.sleep(min(rule["delay_ms"], 60000) / 1000.0)
        status = rule.get("status", 200)
        content_type = rule.get("content_type", "application/json")
        if "echo_title_work" in rule:
            work = dict(rule["echo_title_work"])
            work["title"] = dict(query).get("search", "").strip('"')
            text = json.dumps({"meta": {"count": 1}, "results": [work]}, ensure_ascii=False)
        elif "json" in rule:
            text = json.dumps(rule["json"], ensure_ascii=False)
        else:
            text = rule.get("body", "")
        try:
            self.send_text(status, text, content_type, [tuple(h) for h in rule.get("headers", [])])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def find_rule(self, path, query, body):
        for rule in RULES:
            if rule.get("path") != path:
                continue
            if rule.get("method") and rule["method"] != self.command:
                continue
            if any(query.get(k) != v for k, v in rule.get("query", {}).items()):
                continue
            if any(v not in query.get(k, "") for k, v in rule.get("query_contains", {}).items()):
                continue
            if rule.get("body_contains") and rule["body_contains"] not in body:
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
