#!/usr/bin/env python3
"""An XCAP test server (RFC 4825 subset), written from the wire format alone.

It stores documents per user tree ("<root>/<auid>/users/<xui>/<document>") and in
the global tree ("<root>/<auid>/global/<document>"), gives each stored version an
ETag, honours If-Match and If-None-Match (also "*"), serves the xcap-directory of
a user ("org.openmobilealliance.xcap-directory"/"directory.xml") made from what
is stored, and reads, replaces, adds and deletes single elements through node
selectors ("<document>/~~/step/step[@attr='value']"). Every request needs HTTP
Digest (MD5, qop=auth) of an account given on the command line, and a user may
only touch his own tree; the global tree is read-only to users.

    xcapserver.py --port P [--root /xcap-root] [--realm R] --account XUI=PASSWORD ...

The test drives it through "/_control/..." without authentication:
  POST   /_control/reset                  forget documents, faults and the log
  GET    /_control/log                    JSON list of requests (method, path, headers, body, status)
  POST   /_control/fail   {"method","auid","status","count"}   answer the next matching requests so
  POST   /_control/stall  {"method","auid","count","seconds"}  hold the next matching requests
                                           ("stale": true: a GET reads the document at once and is
                                           answered with that copy after the next write of it)
  GET    /_control/held                   {"held": how many stale GETs wait for their write}
  POST   /_control/flood  {"method","auid","doc","count","bytes","chunked"}  answer the next matching
                                           requests with 200, an ETag and a body of that many bytes,
                                           its length announced or sent in chunks without one
  POST   /_control/hide   {"auid","doc"}  leave a stored document out of the xcap-directory (a server
                                           whose directory is behind its documents)
  PUT    /_control/doc?auid=A&tree=T&doc=D  store a document as another client would (T: xui or "global")
  GET    /_control/doc?auid=A&tree=T&doc=D  {"body","etag"}, 404 when absent
  DELETE /_control/doc?auid=A&tree=T&doc=D
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIRECTORY_AUID = "org.openmobilealliance.xcap-directory"
DIRECTORY_NS = "urn:oma:xml:xdm:xcap-directory"


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.written = threading.Condition(self.lock)  # told of every stored version
        self.reset()

    def reset(self):
        self.docs = {}  # (auid, tree, doc) -> (bytes, etag)
        self.counter = 0
        self.log = []
        self.faults = []  # dicts: method, auid, status, count
        self.stalls = []
        self.floods = []
        self.hidden = set()  # (auid, doc) left out of the directory
        self.held = 0  # stale GETs waiting for the next write of their document

    def new_etag(self):
        self.counter += 1
        return '"%d-%s"' % (self.counter, os.urandom(3).hex())

    def put(self, key, body):
        etag = self.new_etag()
        self.docs[key] = (body, etag)
        self.written.notify_all()
        return etag


STORE = Store()
NONCES = set()


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_auth(header):
    if not header or not header.lower().startswith("digest "):
        return None
    params = {}
    for m in re.finditer(r'(\w+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^,\s]+)', header[7:]):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return params


def local(tag):
    return tag.rsplit("}", 1)[-1]


def split_steps(selector):
    steps, step, quote = [], "", None
    for c in selector:
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "/":
            if step:
                steps.append(step)
            step = ""
            continue
        step += c
    if step:
        steps.append(step)
    return steps


STEP = re.compile(r"""^([\w:.-]+)(?:\[@([\w:.-]+)=(?:'([^']*)'|"([^"]*)")\])?$""")


def matches(element, step):
    m = STEP.match(step)
    if not m:
        raise ValueError("bad step " + step)
    name, attr, v1, v2 = m.groups()
    if local(element.tag) != name.split(":")[-1]:
        return False
    if attr:
        value = v1 if v1 is not None else v2
        return element.get(attr.split(":")[-1]) == value
    return True


def register_prefixes(body):
    import io
    prefixes = {}
    try:
        for _, (prefix, uri) in ET.iterparse(io.BytesIO(body), events=["start-ns"]):
            if prefix:
                prefixes[prefix] = uri
                if not re.match(r"ns\d+$", prefix):
                    ET.register_namespace(prefix, uri)
    except ET.ParseError:
        pass
    return prefixes


def find_parent_and_child(root, steps):
    """(parent, child or None, last step) for a selector whose first step is the root."""
    if not steps or not matches(root, steps[0]):
        raise LookupError()
    node = root
    for step in steps[1:-1]:
        found = [c for c in node if matches(c, step)]
        if len(found) != 1:
            raise LookupError()
        node = found[0]
    if len(steps) == 1:
        return None, root, steps[0]
    children = [c for c in node if matches(c, steps[-1])]
    if len(children) > 1:
        raise LookupError()
    return node, (children[0] if children else None), steps[-1]


def parse_fragment(body, parent, prefixes):
    ns = parent.tag[1:].split("}")[0] if parent.tag.startswith("{") else ""
    decls = ' xmlns="%s"' % ns if ns else ""
    for p, uri in prefixes.items():
        decls += ' xmlns:%s="%s"' % (p, uri)
    wrapped = ("<wrap%s>" % decls).encode() + body + b"</wrap>"
    elements = list(ET.fromstring(wrapped))
    if len(elements) != 1:
        raise ValueError("one element expected")
    return elements[0]


def serialize(root):
    return ET.tostring(root, encoding="UTF-8", xml_declaration=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing ----

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", headers=None, content_type="text/plain"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.status = status

    def handle_expect_100(self):
        if self.path.startswith("/_control/") or self.authorized():
            return super().handle_expect_100()
        self.challenge()
        self.close_connection = True
        return False

    # ---- authentication ----

    def authorized(self):
        params = parse_auth(self.headers.get("Authorization"))
        if not params or params.get("nonce") not in NONCES:
            return None
        user = params.get("username", "")
        password = self.server.accounts.get(user)
        if password is None:
            return None
        ha1 = md5("%s:%s:%s" % (user, self.server.realm, password))
        ha2 = md5("%s:%s" % (self.command, params.get("uri", "")))
        if params.get("qop"):
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, params["nonce"], params.get("nc", ""), params.get("cnonce", ""),
                                                 params["qop"], ha2))
        else:
            expected = md5("%s:%s:%s" % (ha1, params["nonce"], ha2))
        return user if expected == params.get("response") else None

    def challenge(self):
        nonce = os.urandom(12).hex()
        NONCES.add(nonce)
        self.reply(401, b"unauthorized\n",
                   {"WWW-Authenticate": 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (self.server.realm,
                                                                                                     nonce)})

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        self.status = 0
        body = self.read_body()
        if self.path.startswith("/_control/"):
            return self.control(body)
        entry = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        user = self.authorized()
        if user is None:
            self.challenge()
            return
        try:
            self.xcap(user, body)
        finally:
            entry["status"] = self.status
            with STORE.lock:
                STORE.log.append(entry)

    # ---- control ----

    def control(self, body):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        name = url.path[len("/_control/"):]
        with STORE.lock:
            if name == "reset":
                STORE.reset()
                return self.reply(200, b"{}", content_type="application/json")
            if name == "log":
                return self.reply(200, json.dumps(STORE.log).encode(), content_type="application/json")
            if name == "held":
                return self.reply(200, json.dumps({"held": STORE.held}).encode(), content_type="application/json")
            if name == "hide":
                request = json.loads(body or b"{}")
                STORE.hidden.add((request.get("auid"), request.get("doc")))
                return self.reply(200, b"{}", content_type="application/json")
            if name in ("fail", "stall", "flood"):
                {"fail": STORE.faults, "stall": STORE.stalls, "flood": STORE.floods}[name].append(
                    json.loads(body or b"{}"))
                return self.reply(200, b"{}", content_type="application/json")
            if name == "doc":
                key = (query.get("auid"), query.get("tree"), query.get("doc"))
                if self.command == "PUT":
                    etag = STORE.put(key, body)
                    return self.reply(200, json.dumps({"etag": etag}).encode(), content_type="application/json")
                if self.command == "DELETE":
                    STORE.docs.pop(key, None)
                    return self.reply(200, b"{}", content_type="application/json")
                if key not in STORE.docs:
                    return self.reply(404, b"{}", content_type="application/json")
                doc, etag = STORE.docs[key]
                return self.reply(200, json.dumps({"body": doc.decode(), "etag": etag}).encode(),
                                  content_type="application/json")
        self.reply(404, b"no such control\n")

    def take(self, faults, auid, document=None):
        for fault in faults:
            if fault.get("method", self.command) == self.command and fault.get("auid", auid) == auid \
                    and fault.get("doc", document) == document and fault.get("count", 1) > 0:
                fault["count"] = fault.get("count", 1) - 1
                return fault
        return None

    # ---- XCAP ----

    def xcap(self, user, body):
        root = self.server.root
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if not path.startswith(root + "/"):
            return self.reply(404, b"not found\n")
        rest = path[len(root) + 1:]
        parts = rest.split("/", 1)
        if len(parts) != 2:
            return self.reply(404, b"not found\n")
        auid, rest = parts
        if rest.startswith("global/"):
            tree, rest = "global", rest[len("global/"):]
            if self.command != "GET":
                return self.reply(403, b"global tree is read-only\n")
        elif rest.startswith("users/"):
            rest = rest[len("users/"):]
            # The XUI itself holds no slash; the document follows it.
            tree, _, rest = rest.partition("/")
            if tree != user:
                return self.reply(403, b"not your document\n")
        else:
            return self.reply(404, b"not found\n")
        document, _, selector = rest.partition("/~~")
        with STORE.lock:
            fault = self.take(STORE.faults, auid)
            stall = None if fault else self.take(STORE.stalls, auid)
            flood = None if fault else self.take(STORE.floods, auid, document)
        if stall and stall.get("stale") and self.command == "GET" and not selector:
            return self.answer_stale((auid, tree, document), stall.get("seconds", 30))
        if stall:
            time.sleep(stall.get("seconds", 30))
        if fault:
            return self.reply(int(fault["status"]), b"injected\n")
        if flood:
            return self.flood(flood)
        with STORE.lock:
            if auid == DIRECTORY_AUID and tree != "global":
                return self.directory(tree)
            return self.document((auid, tree, document), selector, body)

    def answer_stale(self, key, seconds):
        """A server that read the document before a later write and answers after that write."""
        with STORE.lock:
            current = STORE.docs.get(key)
            STORE.held += 1
            STORE.written.wait_for(lambda: STORE.docs.get(key) != current, timeout=seconds)
            STORE.held -= 1
        if not current:
            return self.reply(404, b"no document\n")
        return self.reply(200, current[0], {"ETag": current[1]}, "application/xml")

    def flood(self, flood):
        """A server that sends more than any document holds; the client may hang up early."""
        size, chunked = int(flood.get("bytes", 0)), flood.get("chunked", False)
        piece = b"x" * 65536
        self.status = 200
        try:
            self.send_response(200)
            self.send_header("ETag", '"flood"')
            self.send_header("Content-Type", "application/xml")
            self.send_header("Transfer-Encoding" if chunked else "Content-Length", "chunked" if chunked else str(size))
            self.end_headers()
            while size > 0:
                data = piece[:size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                size -= len(data)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def directory(self, xui):
        folders = {}
        for (auid, tree, doc), (_, etag) in sorted(STORE.docs.items()):
            if tree == xui and (auid, doc) not in STORE.hidden:
                folders.setdefault(auid, []).append((doc, etag))
        out = ['<?xml version="1.0" encoding="UTF-8"?>', '<xcap-directory xmlns="%s">' % DIRECTORY_NS]
        for auid, docs in folders.items():
            out.append('<folder auid="%s">' % auid)
            for doc, etag in docs:
                uri = "%s/%s/users/%s/%s" % (self.server.public_root(self), auid, xui, doc)
                out.append('<entry uri="%s" etag="%s"/>' % (escape(uri), escape(etag)))
            out.append("</folder>")
        out.append("</xcap-directory>")
        self.reply(200, "".join(out).encode(), {"ETag": '"directory"'}, "application/vnd.oma.xcap-directory+xml")

    def precondition_failed(self, etag):
        if_match = self.headers.get("If-Match")
        if_none = self.headers.get("If-None-Match")
        if if_match is not None and (etag is None or (if_match.strip() != "*" and if_match.strip() != etag)):
            return 412
        if if_none is not None and etag is not None and (if_none.strip() == "*" or if_none.strip() == etag):
            return 304 if self.command == "GET" else 412
        return 0

    def document(self, key, selector, body):
        current = STORE.docs.get(key)
        etag = current[1] if current else None
        refused = self.precondition_failed(etag)
        if refused:
            return self.reply(refused, b"", {"ETag": etag} if etag and refused == 304 else None)
        if not selector:
            if self.command == "GET":
                if not current:
                    return self.reply(404, b"no document\n")
                return self.reply(200, current[0], {"ETag": etag}, "application/xml")
            if self.command == "PUT":
                try:
                    ET.fromstring(body)
                except ET.ParseError:
                    return self.reply(409, b"not well-formed\n")
                new = STORE.put(key, body)
                return self.reply(200 if current else 201, b"", {"ETag": new})
            if not current:
                return self.reply(404, b"no document\n")
            del STORE.docs[key]
            return self.reply(200, b"", {"ETag": etag})
        if not current:
            return self.reply(404, b"no document\n")
        prefixes = register_prefixes(current[0])
        root = ET.fromstring(current[0])
        try:
            parent, child, _ = find_parent_and_child(root, split_steps(selector))
        except (LookupError, ValueError):
            return self.reply(404, b"no such node\n")
        if self.command == "GET":
            if child is None:
                return self.reply(404, b"no such node\n")
            return self.reply(200, ET.tostring(child), {"ETag": etag}, "application/xcap-el+xml")
        if self.command == "DELETE":
            if child is None or parent is None:
                return self.reply(404, b"no such node\n")
            parent.remove(child)
        else:
            if parent is None:
                return self.reply(409, b"cannot replace the root\n")
            try:
                element = parse_fragment(body, parent, prefixes)
            except (ET.ParseError, ValueError):
                return self.reply(409, b"not well-formed\n")
            if child is not None:
                parent[list(parent).index(child)] = element
            else:
                parent.append(element)
        new = STORE.put(key, serialize(root))
        self.reply(200 if child is not None or self.command == "DELETE" else 201, b"", {"ETag": new})


def escape(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def public_root(self, handler):
        return "http://%s:%d%s" % (self.server_address[0], self.server_address[1], self.root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--root", default="/xcap-root")
    parser.add_argument("--realm", default="xcap.test")
    parser.add_argument("--account", action="append", default=[])
    args = parser.parse_args()
    server = Server((args.host, args.port), Handler)
    server.root = args.root
    server.realm = args.realm
    server.accounts = dict(a.split("=", 1) for a in args.account)
    print("listening on %s:%d" % (args.host, args.port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
