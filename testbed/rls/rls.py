#!/usr/bin/env python3
"""A resource-list server for presence (RFC 4662, RFC 4826), written from the wire
formats alone, for tests.

A client subscribes to the presence of all its contacts at once with a SUBSCRIBE
to a list URI (Event: presence, Supported: eventlist), which kamailio of the test
bed routes here. The server

  - looks the URI up among the services of the subscriber's rls-services document
    ("rls-services/users/<From URI>/index" of --xcap-root, read with the
    subscriber's --account): only the list's owner gets it, anyone else 404;
  - reads the members from the resource list the service names (an XCAP URI
    with a node selector, or an inline list);
  - answers 200 with Require: eventlist and the granted Expires;
  - subscribes, once per member for all lists, to the member's presence at
    --proxy (kamailio's presence server, which takes the members' PUBLISHes and
    trusts SUBSCRIBEs from this server's port);
  - sends the subscriber the full state of the list at once, then a partial
    state each time a member's presence changes, one NOTIFY at a time within a
    dialog (the next goes once the last has its answer), so that a later state
    never overtakes an earlier one.

NOTIFY bodies (--notify-form):
  multipart  RFC 4662: multipart/related, the RLMI document as the root part,
             then one application/pidf+xml part per resource with a state; the
             RLMI version counts up from 0; fullState true for the first NOTIFY
             and after each refresh, false after that (only the changed
             resources);
  pidf       each resource's presence document as a NOTIFY of its own
             (Content-Type application/pidf+xml) within the list's dialog, and a
             NOTIFY without a body when the full state holds no document yet.

A refresh (SUBSCRIBE in the dialog) reads the list again, so members added or
removed since show in the full state it sends; Expires 0 ends the subscription
with a NOTIFY "terminated;reason=timeout".

    rls.py --port P --proxy HOST:PORT --domain D --xcap-root URL
           --account XUI=PASSWORD ... [--notify-form multipart|pidf] [--trace FILE]

It speaks UDP on 127.0.0.1:P and prints "ready P" once it listens. Everything
it sends and receives goes to --trace, one message a block.
"""

import argparse
import hashlib
import os
import re
import select
import socket
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

CRLF = "\r\n"
HOST = "127.0.0.1"
RLS_NS = "urn:ietf:params:xml:ns:rls-services"
RL_NS = "urn:ietf:params:xml:ns:resource-lists"
RLMI_NS = "urn:ietf:params:xml:ns:rlmi"
DEFAULT_EXPIRES = 3600
BACKEND_EXPIRES = 3600
RETRY_SECONDS = 5.0  # before a member's ended or refused back-end subscription is made anew
NOTIFY_TIMEOUT = 8.0  # seconds without an answer before the next NOTIFY of a dialog goes

COMPACT = {"i": "call-id", "f": "from", "t": "to", "v": "via", "m": "contact", "l": "content-length",
           "c": "content-type", "o": "event", "k": "supported", "e": "content-encoding"}


# ---- SIP messages ----

class Message:
    """One SIP message: its first line, its headers in order (names lower case) and its body."""

    def __init__(self, data):
        text = data.decode("utf-8", errors="replace")
        head, _, body = text.partition(CRLF + CRLF)
        lines = head.split(CRLF)
        self.start = lines[0]
        self.headers = []
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and self.headers:
                name, value = self.headers[-1]
                self.headers[-1] = (name, value + " " + line.strip())
                continue
            name, _, value = line.partition(":")
            name = name.strip().lower()
            self.headers.append((COMPACT.get(name, name), value.strip()))
        length = self.get("content-length")
        self.body = body[:int(length)] if length and length.isdigit() else body
        self.is_response = self.start.startswith("SIP/2.0")
        parts = self.start.split(" ", 2)
        self.method = None if self.is_response else parts[0]
        self.uri = None if self.is_response else parts[1]
        self.status = int(parts[1]) if self.is_response else 0

    def get(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def all(self, name):
        return [value for key, value in self.headers if key == name]

    def cseq(self):
        number, _, method = (self.get("cseq") or "0 X").partition(" ")
        return int(number), method.strip()


def uri_of(value):
    match = re.search(r"<([^>]*)>", value or "")
    if match:
        return match.group(1)
    return (value or "").split(";")[0].strip()


def tag_of(value):
    match = re.search(r";\s*tag=([^;>\s]+)", re.sub(r"<[^>]*>", "", value or ""))
    return match.group(1) if match else None


def token():
    return os.urandom(6).hex()


def request_text(method, uri, via_port, headers, body="", content_type=None):
    lines = ["%s %s SIP/2.0" % (method, uri),
             "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (HOST, via_port, token()),
             "Max-Forwards: 70"]
    lines.extend(headers)
    if content_type:
        lines.append("Content-Type: " + content_type)
    lines.append("Content-Length: %d" % len(body.encode()))
    return CRLF.join(lines) + CRLF + CRLF + body


def response_text(request, status, reason, to_tag=None, extra=()):
    lines = ["SIP/2.0 %d %s" % (status, reason)]
    lines.extend("Via: " + via for via in request.all("via"))
    lines.append("From: " + request.get("from"))
    to = request.get("to")
    if to_tag and not tag_of(to):
        to += ";tag=" + to_tag
    lines.append("To: " + to)
    lines.append("Call-ID: " + request.get("call-id"))
    lines.append("CSeq: " + request.get("cseq"))
    lines.extend(extra)
    lines.append("Content-Length: 0")
    return CRLF.join(lines) + CRLF + CRLF


# ---- the directory ----

class Directory:
    """The subscribers' rls-services documents and the lists they name, read over XCAP
    with each subscriber's own Digest account."""

    def __init__(self, root, accounts, domain):
        self.root = root.rstrip("/")
        self.accounts = accounts
        self.domain = domain

    def in_domain(self, uri):
        """The URI with the server's domain added when it names no host of its own: the client
        writes its service as "sip:poccontacts_USER;pres-list=..." and subscribes to
        "sip:poccontacts_USER@DOMAIN;pres-list=..."."""
        address, separator, parameters = uri.partition(";")
        if "@" not in address:
            address += "@" + self.domain
        return address + separator + parameters

    def fetch(self, url, owner):
        password = self.accounts.get(owner)
        if password is None:
            raise LookupError("no account for %s" % owner)
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, url, owner, password)
        opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
        with opener.open(url, timeout=10) as reply:
            return reply.read()

    def user_document(self, auid, owner, document):
        return "%s/%s/users/%s/%s" % (self.root, auid, urllib.parse.quote(owner, safe=":@"), document)

    def members(self, owner, list_uri):
        """The member URIs of the owner's service `list_uri`, in document order; None when the
        owner has no such service."""
        services = ET.fromstring(self.fetch(self.user_document("rls-services", owner, "index"), owner))
        for service in services.findall("{%s}service" % RLS_NS):
            if self.in_domain(service.get("uri") or "") != self.in_domain(list_uri):
                continue
            inline = service.find("{%s}list" % RLS_NS)
            if inline is not None:
                return entries_of(inline)
            reference = service.find("{%s}resource-list" % RLS_NS)
            if reference is None or not (reference.text or "").strip():
                return []
            return self.referenced_list(owner, reference.text.strip())
        return None

    def referenced_list(self, owner, url):
        # Only documents of the owner's own tree on our XCAP server are followed.
        if not url.startswith(self.root + "/resource-lists/users/"):
            raise LookupError("resource list outside the owner's tree: %s" % url)
        path, _, selector = url.partition("/~~/")
        if "/" not in path[len(self.root + "/resource-lists/users/"):]:
            # The client names the owner's tree without a document: its one document, "index".
            path += "/index"
        selector = urllib.parse.quote(selector, safe="/[]@=") if selector else ""
        try:
            data = self.fetch(path + ("/~~/" + selector if selector else ""), owner)
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return []
            raise
        return entries_of(ET.fromstring(data))


def entries_of(element):
    members = []
    for entry in element.iter():
        if entry.tag.endswith("}entry") and entry.get("uri") and entry.get("uri") not in members:
            members.append(entry.get("uri"))
    return members


# ---- NOTIFY bodies ----

def rlmi_document(list_uri, version, full, resources):
    """resources: (uri, state, content id or None) in order."""
    root = ET.Element("list", {"xmlns": RLMI_NS, "uri": list_uri, "version": str(version),
                               "fullState": "true" if full else "false"})
    for uri, state, cid in resources:
        resource = ET.SubElement(root, "resource", {"uri": uri})
        attributes = {"id": hashlib.md5(uri.encode()).hexdigest()[:8], "state": state}
        if state == "terminated":
            attributes["reason"] = "noresource"
        if cid:
            attributes["cid"] = cid
        ET.SubElement(resource, "instance", attributes)
    return '<?xml version="1.0" encoding="UTF-8"?>' + ET.tostring(root, encoding="unicode")


def multipart_body(list_uri, version, full, states):
    """states: (uri, document or None, state) in order. Returns (content type, body)."""
    boundary = "rls-" + token()
    root_id = "rlmi-%d@rls" % version
    resources, parts = [], []
    for uri, document, state in states:
        cid = None
        if document:
            cid = "%s-%d@rls" % (hashlib.md5(uri.encode()).hexdigest()[:8], version)
            parts.append(("application/pidf+xml;charset=\"UTF-8\"", cid, document))
        resources.append((uri, state, cid))
    parts.insert(0, ("application/rlmi+xml;charset=\"UTF-8\"", root_id,
                     rlmi_document(list_uri, version, full, resources)))
    body = ""
    for content_type, cid, content in parts:
        body += "--%s%sContent-Transfer-Encoding: binary%sContent-ID: <%s>%sContent-Type: %s%s%s%s%s" % (
            boundary, CRLF, CRLF, cid, CRLF, content_type, CRLF, CRLF, content, CRLF)
    body += "--%s--%s" % (boundary, CRLF)
    content_type = 'multipart/related;type="application/rlmi+xml";start="<%s>";boundary="%s"' % (root_id, boundary)
    return content_type, body


# ---- subscriptions ----

class Backend:
    """Our subscription to one member's presence at the presence server."""

    def __init__(self, uri):
        self.uri = uri
        self.call_id = token() + "@rls"
        self.local_tag = token()
        self.remote_tag = None
        self.cseq = 0
        self.document = None
        self.state = "pending"
        self.refresh_at = 0.0


class ListSubscription:
    """One subscriber's subscription to one list, and the NOTIFYs still to send it."""

    def __init__(self, subscribe, members):
        self.call_id = subscribe.get("call-id")
        self.list_uri = uri_of(subscribe.get("to"))
        self.local_tag = token()
        self.remote_tag = tag_of(subscribe.get("from"))
        self.remote_uri = uri_of(subscribe.get("from"))
        self.remote_from = subscribe.get("from")
        self.target = uri_of(subscribe.get("contact")) or self.remote_uri
        self.members = members
        self.cseq = 0
        self.version = 0
        self.expires_at = 0.0
        self.full_pending = True
        self.changed = []  # member URIs with a state not yet sent
        self.in_flight = None  # (cseq, sent at)
        self.ending = False

    def key(self):
        return (self.call_id, self.local_tag)


class Server:
    def __init__(self, options):
        self.options = options
        self.directory = Directory(options.xcap_root, dict(a.split("=", 1) for a in options.account), options.domain)
        proxy_host, _, proxy_port = options.proxy.rpartition(":")
        self.proxy = (proxy_host, int(proxy_port))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, options.port))
        self.port = self.sock.getsockname()[1]
        self.contact = "<sip:rls@%s:%d>" % (HOST, self.port)
        self.trace = open(options.trace, "a") if options.trace else None
        self.lists = {}  # (call id, our tag) -> ListSubscription
        self.backends = {}  # member URI -> Backend

    # -- wire --

    def log(self, text):
        if self.trace:
            self.trace.write(text + "\n")
            self.trace.flush()

    def send(self, text, address):
        self.log("--- sent to %s:%d %.3f\n%s" % (address[0], address[1], time.time(), text))
        self.sock.sendto(text.encode(), address)

    def reply_address(self, request, source):
        # The topmost Via names where the answer goes; rport says to use the source port.
        via = request.all("via")[0] if request.all("via") else ""
        match = re.search(r"SIP/2\.0/UDP\s+([^;:\s]+)(?::(\d+))?", via, re.I)
        if not match:
            return source
        if re.search(r";\s*rport", via):
            return source
        return (match.group(1), int(match.group(2) or 5060))

    def respond(self, request, source, status, reason, to_tag=None, extra=()):
        self.send(response_text(request, status, reason, to_tag, extra), self.reply_address(request, source))

    def run(self):
        print("ready %d" % self.port, flush=True)
        while True:
            readable, _, _ = select.select([self.sock], [], [], 0.5)
            if readable:
                data, source = self.sock.recvfrom(65535)
                if data.strip():
                    self.receive(data, source)
            self.tick()

    def receive(self, data, source):
        message = Message(data)
        self.log("--- received from %s:%d %.3f\n%s" % (source[0], source[1], time.time(),
                                                         data.decode("utf-8", errors="replace")))
        if message.is_response:
            self.on_response(message)
        elif message.method == "SUBSCRIBE":
            self.on_subscribe(message, source)
        elif message.method == "NOTIFY":
            self.on_backend_notify(message, source)
        elif message.method != "ACK":
            self.respond(message, source, 405, "Method Not Allowed", token(), ["Allow: SUBSCRIBE, NOTIFY"])

    # -- the subscribers' side --

    def on_subscribe(self, request, source):
        if not (request.get("event") or "").lower().startswith("presence"):
            self.respond(request, source, 489, "Bad Event", token(), ["Allow-Events: presence"])
            return
        expires = request.get("expires")
        expires = int(expires) if expires and expires.strip().isdigit() else DEFAULT_EXPIRES
        to_tag = tag_of(request.get("to"))
        if to_tag:
            self.on_resubscribe(request, source, to_tag, expires)
            return
        supported = ",".join(request.all("supported")).lower()
        if "eventlist" not in [part.strip() for part in supported.split(",")]:
            self.respond(request, source, 421, "Extension Required", token(), ["Require: eventlist"])
            return
        list_uri = uri_of(request.get("to"))
        members = self.members_or_answer(request, source, uri_of(request.get("from")), list_uri)
        if members is None:
            return
        subscription = ListSubscription(request, members)
        if expires == 0:
            # A fetch: one full state, then the end.
            subscription.ending = True
        self.respond(request, source, 200, "OK", subscription.local_tag,
                     ["Contact: " + self.contact, "Require: eventlist", "Expires: %d" % expires])
        subscription.expires_at = time.time() + expires
        self.lists[subscription.key()] = subscription
        self.watch(members)
        self.pump(subscription)

    def members_or_answer(self, request, source, owner, list_uri):
        try:
            members = self.directory.members(owner, list_uri)
        except (LookupError, OSError, ET.ParseError) as error:
            self.log("--- no list %s for %s: %s" % (list_uri, owner, error))
            self.respond(request, source, 404, "Not Found", token())
            return None
        if members is None:
            self.log("--- %s has no service %s" % (owner, list_uri))
            self.respond(request, source, 404, "Not Found", token())
        return members

    def on_resubscribe(self, request, source, to_tag, expires):
        subscription = self.lists.get((request.get("call-id"), to_tag))
        if not subscription or tag_of(request.get("from")) != subscription.remote_tag:
            self.respond(request, source, 481, "Subscription Does Not Exist")
            return
        if expires == 0:
            self.respond(request, source, 200, "OK", extra=["Contact: " + self.contact, "Require: eventlist",
                                                            "Expires: 0"])
            subscription.ending = True
            subscription.full_pending = True
            self.pump(subscription)
            return
        members = self.members_or_answer(request, source, subscription.remote_uri, subscription.list_uri)
        if members is None:
            return
        self.respond(request, source, 200, "OK", extra=["Contact: " + self.contact, "Require: eventlist",
                                                        "Expires: %d" % expires])
        subscription.members = members
        subscription.expires_at = time.time() + expires
        subscription.full_pending = True
        subscription.changed = []
        self.watch(members)
        self.pump(subscription)

    def pump(self, subscription):
        """Sends the subscription's next NOTIFY unless one is still unanswered."""
        if subscription.in_flight:
            return
        if subscription.full_pending:
            states = [self.state_of(uri) for uri in subscription.members]
            full = True
        elif subscription.changed:
            states = [self.state_of(uri) for uri in subscription.changed]
            full = False
        else:
            return
        subscription.full_pending = False
        subscription.changed = []
        if self.options.notify_form == "pidf":
            documents = [document for _, document, _ in states if document]
            if (full and not documents) or subscription.ending:
                documents = [None]
            for document in documents:
                self.send_notify(subscription, document and "application/pidf+xml", document or "")
        else:
            content_type, body = multipart_body(subscription.list_uri, subscription.version, full, states)
            subscription.version += 1
            self.send_notify(subscription, content_type, body)
        if subscription.ending:
            self.lists.pop(subscription.key(), None)

    def state_of(self, uri):
        backend = self.backends.get(uri)
        if not backend:
            return (uri, None, "pending")
        return (uri, backend.document, backend.state)

    def send_notify(self, subscription, content_type, body):
        subscription.cseq += 1
        if subscription.ending:
            state = "terminated;reason=timeout"
        else:
            state = "active;expires=%d" % max(0, int(subscription.expires_at - time.time()))
        headers = [
            "From: <%s>;tag=%s" % (subscription.list_uri, subscription.local_tag),
            "To: " + subscription.remote_from,
            "Call-ID: " + subscription.call_id,
            "CSeq: %d NOTIFY" % subscription.cseq,
            "Contact: " + self.contact,
            "Event: presence",
            "Subscription-State: " + state,
            "Require: eventlist",
        ]
        self.send(request_text("NOTIFY", subscription.target, self.port, headers, body, content_type), self.proxy)
        subscription.in_flight = (subscription.cseq, time.time())

    # -- the presence server's side --

    def watch(self, members):
        for uri in members:
            if uri not in self.backends:
                backend = Backend(uri)
                self.backends[uri] = backend
                self.backend_subscribe(backend)

    def backend_subscribe(self, backend):
        backend.cseq += 1
        to = "<%s>" % backend.uri + (";tag=" + backend.remote_tag if backend.remote_tag else "")
        headers = [
            "From: <sip:rls@%s>;tag=%s" % (self.options.domain, backend.local_tag),
            "To: " + to,
            "Call-ID: " + backend.call_id,
            "CSeq: %d SUBSCRIBE" % backend.cseq,
            "Contact: " + self.contact,
            "Event: presence",
            "Accept: application/pidf+xml",
            "Expires: %d" % BACKEND_EXPIRES,
        ]
        self.send(request_text("SUBSCRIBE", backend.uri, self.port, headers), self.proxy)
        backend.refresh_at = time.time() + BACKEND_EXPIRES / 2

    def backend_by_call_id(self, call_id):
        for backend in self.backends.values():
            if backend.call_id == call_id:
                return backend
        return None

    def on_backend_notify(self, request, source):
        backend = self.backend_by_call_id(request.get("call-id"))
        if not backend or tag_of(request.get("to")) != backend.local_tag:
            self.respond(request, source, 481, "Subscription Does Not Exist")
            return
        self.respond(request, source, 200, "OK")
        backend.remote_tag = backend.remote_tag or tag_of(request.get("from"))
        state = (request.get("subscription-state") or "active").split(";")[0].strip().lower()
        content_type = (request.get("content-type") or "").split(";")[0].strip().lower()
        if content_type == "application/pidf+xml" and request.body.strip():
            backend.document = request.body
        elif state == "terminated":
            backend.document = None
        backend.state = state if state in ("active", "pending", "terminated") else "active"
        if state == "terminated":
            # The presence server ended it while lists still hold the member: a new one, a
            # little later, so that a server that keeps ending it is not asked in a tight loop.
            backend.call_id = token() + "@rls"
            backend.remote_tag = None
            backend.refresh_at = time.time() + RETRY_SECONDS
        for subscription in list(self.lists.values()):
            if backend.uri in subscription.members and not subscription.full_pending:
                if backend.uri not in subscription.changed:
                    subscription.changed.append(backend.uri)
                self.pump(subscription)

    def on_response(self, response):
        number, method = response.cseq()
        if method == "NOTIFY":
            for subscription in list(self.lists.values()):
                if subscription.call_id == response.get("call-id") and subscription.in_flight and \
                        subscription.in_flight[0] == number and response.status >= 200:
                    subscription.in_flight = None
                    if response.status == 481:
                        self.lists.pop(subscription.key(), None)
                    else:
                        self.pump(subscription)
            return
        if method == "SUBSCRIBE" and response.status >= 200:
            backend = self.backend_by_call_id(response.get("call-id"))
            if not backend:
                return
            if response.status < 300:
                backend.remote_tag = tag_of(response.get("to"))
            else:
                self.log("--- presence of %s refused: %d" % (backend.uri, response.status))
                backend.call_id = token() + "@rls"
                backend.remote_tag = None
                backend.refresh_at = time.time() + RETRY_SECONDS

    # -- time --

    def tick(self):
        now = time.time()
        for subscription in list(self.lists.values()):
            if subscription.in_flight and now - subscription.in_flight[1] > NOTIFY_TIMEOUT:
                subscription.in_flight = None
                self.pump(subscription)
            if subscription.key() in self.lists and now >= subscription.expires_at and not subscription.ending:
                subscription.ending = True
                subscription.full_pending = True
                self.pump(subscription)
        for backend in list(self.backends.values()):
            if now >= backend.refresh_at:
                self.backend_subscribe(backend)


def main():
    parser = argparse.ArgumentParser(description="A resource-list server for presence, for tests.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--proxy", required=True, help="HOST:PORT of the presence server (UDP)")
    parser.add_argument("--domain", required=True)
    parser.add_argument("--xcap-root", required=True)
    parser.add_argument("--account", action="append", default=[], help="XUI=PASSWORD of a subscriber")
    parser.add_argument("--notify-form", choices=("multipart", "pidf"), default="multipart")
    parser.add_argument("--trace")
    options = parser.parse_args()
    try:
        Server(options).run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
