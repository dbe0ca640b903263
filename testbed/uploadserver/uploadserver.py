#!/usr/bin/env python3
"""A content server for resumable media uploads, written from the wire format alone.

Every request must carry HTTP Digest credentials (RFC 7616 with MD5, qop=auth) of the
user given on the command line, or of one given with --account USER=PASSWORD (repeatable);
others get 401 with a fresh challenge.

  GET  <any path>?get_upload_info&tid=T
       200 with a file-resume-info document when the server holds bytes of T (or when
       --hold pretends it does): <file-range start="1" end="N"/> and <data url="U"/>,
       U being this server's /upload; 404 when it holds nothing of T.
  POST <any path>, multipart/form-data with the parts "tid" and "file"
       the file part is appended to what the server holds of that tid, and the answer is
       200 with a file document naming the download URL /files/T in file-info/data/@url.

  GET  <any other path>
       the content at that path: /files/T serves what the server holds of upload T; with
       --files DIR, a path names a file below DIR (a test puts files there, also while the
       server runs). 404 for anything else, and for a path that leaves DIR.

Modes bend the answers for tests: --resume-mode normal | no-url (200 without data) |
error (500); --post-mode normal | no-url | error; --auth basic answers every request with
401 and a Basic challenge only (no credentials are ever accepted); --delay S holds each
content GET S seconds (after the Digest exchange) before it answers.

Each request is appended to --log as one JSON line: method, path, query, user (the Digest
user name that was accepted, or null), status, and for a post the tid, the file name, the
content type and the hex of the file part's bytes.
"""

import argparse
import hashlib
import json
import os
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REALM = "content"


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def parse_digest(header):
    """The key=value pairs of a Digest Authorization header."""
    if not header or not header.startswith("Digest "):
        return None
    fields, rest = {}, header[len("Digest "):]
    while rest:
        rest = rest.lstrip(" ,")
        if "=" not in rest:
            break
        key, rest = rest.split("=", 1)
        if rest.startswith('"'):
            end = rest.index('"', 1)
            value, rest = rest[1:end], rest[end + 1:]
        else:
            value, _, rest = rest.partition(",")
        fields[key.strip()] = value.strip()
    return fields


def parse_multipart(body, content_type):
    """[(headers dict, content bytes)] of a multipart/form-data body."""
    boundary = None
    for param in content_type.split(";")[1:]:
        name, _, value = param.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return []
    parts = []
    for chunk in body.split(b"--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, content = chunk.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        parts.append((headers, content))
    return parts


def disposition_params(value):
    params = {}
    for item in value.split(";")[1:]:
        name, _, text = item.strip().partition("=")
        params[name.lower()] = text.strip('"')
    return params


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, options):
        super().__init__(address, Handler)
        self.options = options
        self.lock = threading.Lock()
        self.held = {}  # tid -> bytes
        self.nonces = set()

    def base_url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def log_request_line(self, entry):
        with self.lock, open(self.options.log, "a") as log:
            log.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, text=b"", content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def challenge(self):
        if self.server.options.auth == "basic":
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="%s"' % REALM)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        nonce = secrets.token_hex(16)
        with self.server.lock:
            self.server.nonces.add(nonce)
        self.send_response(401)
        self.send_header("WWW-Authenticate",
                         'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, nonce))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def authorised_user(self):
        if self.server.options.auth == "basic":
            return None
        fields = parse_digest(self.headers.get("Authorization"))
        options = self.server.options
        accounts = dict(a.split("=", 1) for a in options.account)
        accounts[options.user] = options.password
        user = fields.get("username") if fields else None
        if user not in accounts:
            return None
        with self.server.lock:
            if fields.get("nonce") not in self.server.nonces:
                return None
        ha1 = md5("%s:%s:%s" % (user, REALM, accounts[user]))
        ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
        expected = md5(":".join([ha1, fields.get("nonce", ""), fields.get("nc", ""),
                                 fields.get("cnonce", ""), fields.get("qop", ""), ha2]))
        return user if fields.get("response") == expected else None

    def entry(self, status, **more):
        url = urlsplit(self.path)
        record = {"method": self.command, "path": url.path, "query": url.query, "status": status}
        record.update(more)
        self.server.log_request_line(record)

    def do_GET(self):
        user = self.authorised_user()
        if not user:
            self.entry(401, user=None)
            return self.challenge()
        query = urlsplit(self.path).query
        tid = parse_qs(query, keep_blank_values=True).get("tid", [""])[0]
        if "get_upload_info" not in query:
            return self.serve_content(user)
        mode = self.server.options.resume_mode
        with self.server.lock:
            held = len(self.server.held.get(tid, b""))
        if not held and self.server.options.hold:
            held = self.server.options.hold
        if mode == "error":
            self.entry(500, user=user, tid=tid)
            return self.reply(500)
        if not held:
            self.entry(404, user=user, tid=tid)
            return self.reply(404)
        data = "" if mode == "no-url" else '<data url="%s/upload"/>' % self.server.base_url()
        document = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<file-resume-info xmlns="urn:gsma:params:xml:ns:rcs:rcs:fthttp">'
                    '<file-range start="1" end="%d"/>%s</file-resume-info>' % (held, data))
        self.entry(200, user=user, tid=tid)
        self.reply(200, document.encode())

    def content_at(self, path):
        """The bytes at a content path, or None."""
        if path.startswith("/files/"):
            with self.server.lock:
                held = self.server.held.get(path[len("/files/"):])
            if held is not None:
                return held
        root = self.server.options.files
        if not root:
            return None
        root = os.path.realpath(root)
        target = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not target.startswith(root + os.sep) or not os.path.isfile(target):
            return None
        with open(target, "rb") as content:
            return content.read()

    def serve_content(self, user):
        path = urlsplit(self.path).path
        content = self.content_at(path)
        if self.server.options.delay:
            time.sleep(self.server.options.delay)
        if content is None:
            self.entry(404, user=user)
            return self.reply(404)
        self.entry(200, user=user, size=len(content))
        self.reply(200, content, "application/octet-stream")

    def do_POST(self):
        body = self.body()
        user = self.authorised_user()
        if not user:
            self.entry(401, user=None)
            return self.challenge()
        fields, files = {}, []
        for headers, content in parse_multipart(body, self.headers.get("Content-Type", "")):
            params = disposition_params(headers.get("content-disposition", ""))
            if "filename" in params:
                files.append((params.get("name"), params["filename"], headers.get("content-type"), content))
            else:
                fields[params.get("name")] = content.decode("utf-8", "replace")
        tid = fields.get("tid", "")
        name, filename, ctype, content = files[0] if files else (None, None, None, b"")
        mode = self.server.options.post_mode
        status = 500 if mode == "error" or not tid or name != "file" else 200
        if status == 200:
            with self.server.lock:
                self.server.held[tid] = self.server.held.get(tid, b"") + content
        self.entry(status, user=user, tid=tid, filename=filename, content_type=ctype, file_hex=content.hex())
        if status != 200:
            return self.reply(status)
        data = "" if mode == "no-url" else '<data url="%s/files/%s" until="2030-01-01T00:00:00Z"/>' % (
            self.server.base_url(), tid)
        document = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<file xmlns="urn:gsma:params:xml:ns:rcs:rcs:fthttp"><file-info type="file">'
                    '<file-size>%d</file-size>%s</file-info></file>' % (len(content), data))
        self.reply(200, document.encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--log", required=True)
    parser.add_argument("--hold", type=int, default=0)
    parser.add_argument("--resume-mode", choices=["normal", "no-url", "error"], default="normal")
    parser.add_argument("--post-mode", choices=["normal", "no-url", "error"], default="normal")
    parser.add_argument("--files", default="")
    parser.add_argument("--auth", choices=["digest", "basic"], default="digest")
    parser.add_argument("--delay", type=float, default=0)
    options = parser.parse_args()
    if os.path.exists(options.log):
        os.remove(options.log)
    server = Server(("127.0.0.1", options.port), options)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
