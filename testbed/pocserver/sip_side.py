#!/usr/bin/env python3
"""The SIP side of the PoC test server, written from RFC 3261, RFC 4575 and the
OMA PoC usage alone.

It listens on TCP (the client connects to it as to its proxy) and plays the
PoC server's conference focus:

  INVITE (group or ad-hoc)  -> 100, then 200 with an SDP answer naming the
                               caller's media port pair (audio, TBCP one
                               above) and the codec the offer lists first
                               among AMR, Opus and Speex; the caller joins
                               the session;
  re-INVITE                 -> 200 with the same answer;
  ACK                       -> nothing;
  SUBSCRIBE Event:conference-> 200 (or --subscribe-status) with Expires,
                               then a NOTIFY with the conference-info of the
                               session (full state): the --member users and
                               everyone who joined, as connected
                               participants; with --terminate REASON, then at
                               once a NOTIFY "terminated;reason=REASON"; a
                               --subscribe-status of 300 or more refuses it;
  SUBSCRIBE with Expires: 0 -> 200, then a NOTIFY "terminated";
  NOTIFY responses          -> nothing;
  BYE                       -> 200; the caller leaves the session;
  REGISTER                  -> 200, so a client can connect through it.

Each join and leave sends every subscriber a new full state, its version one
higher. Run alone, every caller is given --media-port; pocserver.py runs this
side in its own process (--sip-port) and gives each caller the port pair of a
participant of its floor, so that voice and floor reach the right client.

Everything it receives is written, one message per block, to --trace.
It prints "ready PORT" on standard output once it listens.
"""

import argparse
import re
import socket
import sys
import threading
import time

CRLF = "\r\n"


def header(message, name):
    match = re.search(r"^" + re.escape(name) + r":\s*(.*?)\r$", message, re.M | re.I)
    return match.group(1) if match else None


def uri_of(value):
    match = re.search(r"<([^>]*)>", value or "")
    if match:
        return match.group(1)
    return (value or "").split(";")[0].strip()


class Trace:
    """The one trace file that every connection's thread writes to."""

    def __init__(self, path):
        self.file = open(path, "w")
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.file.write(text)
            self.file.flush()


class FixedMedia:
    """Every caller gets the one port pair of the command line."""

    def __init__(self, port):
        self.port = port

    def join(self, uri, host, rtp_port, rtcp_port):
        return self.port

    def leave(self, uri):
        pass


class Focus:
    """One conference: who is in it, and who subscribed to its state."""

    def __init__(self, options, media):
        self.options = options
        self.media = media
        self.lock = threading.Lock()
        self.joined = {}  # Call-ID of the INVITE dialog -> (caller URI, media port)
        self.subscriptions = {}  # Call-ID of the SUBSCRIBE dialog -> (connection, SUBSCRIBE)
        self.version = 0

    def members(self):
        users = list(self.options.member)
        for uri, _ in self.joined.values():
            if uri not in users:
                users.append(uri)
        return users

    def join(self, callid, uri, offer):
        with self.lock:
            if callid in self.joined:
                return self.joined[callid][1]
            host = re.search(r"^c=IN IP4 (\S+)", offer, re.M)
            audio = re.search(r"^m=audio (\d+)", offer, re.M)
            tbcp = re.search(r"^m=application (\d+)", offer, re.M)
            if not (host and audio):
                return None
            rtp = int(audio.group(1))
            port = self.media.join(uri, host.group(1), rtp, int(tbcp.group(1)) if tbcp else rtp + 1)
            if port is None:
                return None
            self.joined[callid] = (uri, port)
        self.notify_all()
        return port

    def leave(self, callid):
        with self.lock:
            left = self.joined.pop(callid, None)
            if left is None:
                return
            self.media.leave(left[0])
        self.notify_all()

    def subscribe(self, connection, subscribe):
        with self.lock:
            self.subscriptions[header(subscribe, "Call-ID")] = (connection, subscribe)
        self.notify_one(connection, subscribe)

    def unsubscribe(self, subscribe):
        with self.lock:
            self.subscriptions.pop(header(subscribe, "Call-ID"), None)

    def notify_one(self, connection, subscribe):
        with self.lock:
            self.version += 1
            body = conference_info(self.members(), self.version)
        connection.notify(subscribe, "active;expires=%d" % self.options.expires, body)

    def notify_all(self):
        with self.lock:
            targets = list(self.subscriptions.values())
        for connection, subscribe in targets:
            self.notify_one(connection, subscribe)


def conference_info(users, version):
    entries = "".join(
        '<user entity="%s" state="full"><display-text>%s</display-text>'
        "<endpoint><status>connected</status></endpoint></user>" % (uri, uri.split(":")[1].split("@")[0])
        for uri in users)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<conference-info xmlns="urn:ietf:params:xml:ns:conference-info" entity="sip:focus@127.0.0.1" '
            'state="full" version="%d"><users>%s</users></conference-info>\n' % (version, entries))


class Connection:
    def __init__(self, sock, options, focus, trace):
        self.sock = sock
        self.options = options
        self.focus = focus
        self.trace = trace
        self.buffer = b""
        self.cseq = 100
        self.send_lock = threading.Lock()
        self.tag = "focus%d" % int(time.time() * 1000 % 100000)

    def send(self, text):
        data = text.encode()
        with self.send_lock:
            self.sock.sendall(data)
            self.trace.write("--- sent %.3f\n" % time.time() + text + "\n")

    def messages(self):
        while True:
            while b"\r\n\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.buffer += chunk
            self.buffer = self.buffer.lstrip(b"\r\n")
            if b"\r\n\r\n" not in self.buffer:
                continue
            head, rest = self.buffer.split(b"\r\n\r\n", 1)
            length = re.search(rb"^(?:Content-Length|l):\s*(\d+)", head, re.M | re.I)
            size = int(length.group(1)) if length else 0
            while len(rest) < size:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                rest += chunk
            body, self.buffer = rest[:size], rest[size:]
            text = head.decode(errors="replace") + "\r\n\r\n" + body.decode(errors="replace")
            self.trace.write("--- received %.3f\n" % time.time() + text + "\n")
            yield text, body.decode(errors="replace")

    def response(self, request, status, reason, extra="", body="", content_type=None, to_tag=True):
        lines = ["SIP/2.0 %d %s" % (status, reason)]
        for via in re.findall(r"^Via:.*?\r$", request, re.M | re.I):
            lines.append(via.rstrip("\r"))
        lines.append("From: " + header(request, "From"))
        to = header(request, "To")
        if to_tag and "tag=" not in to:
            to += ";tag=" + self.tag
        lines.append("To: " + to)
        lines.append("Call-ID: " + header(request, "Call-ID"))
        lines.append("CSeq: " + header(request, "CSeq"))
        lines.append("Contact: <sip:focus@127.0.0.1:%d;transport=tcp>" % self.options.port)
        if extra:
            lines.extend(extra.strip("\r\n").split(CRLF))
        if content_type:
            lines.append("Content-Type: " + content_type)
        lines.append("Content-Length: %d" % len(body.encode()))
        self.send(CRLF.join(lines) + CRLF + CRLF + body)

    def sdp_answer(self, offer, port):
        codec = None
        maps = re.findall(r"a=rtpmap:(\d+) ([^\r\n]+)", offer)
        for number, mapping in maps:
            if mapping.split("/")[0].lower() in ("amr", "opus", "speex"):
                codec = (number, mapping)
                break
        number, mapping = codec or ("97", "opus/48000/2")
        return CRLF.join([
            "v=0",
            "o=focus 1 1 IN IP4 127.0.0.1",
            "s=-",
            "c=IN IP4 127.0.0.1",
            "t=0 0",
            "m=audio %d RTP/AVP %s" % (port, number),
            "a=rtpmap:%s %s" % (number, mapping),
            "a=ptime:%d" % self.options.ptime,
            "m=application %d udp TBCP" % (port + 1),
            "a=fmtp:TBCP queuing=0; tb_priority=1; timestamp=0; tb_granted=0; poc_sess_priority=0; poc_lock=0",
        ]) + CRLF

    def notify(self, subscribe, state, body):
        with self.send_lock:
            self.cseq += 1
            cseq = self.cseq
        from_tag = self.tag
        lines = [
            "NOTIFY %s SIP/2.0" % uri_of(header(subscribe, "Contact")),
            "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bKfocus%d" % (self.options.port, cseq),
            "From: <%s>;tag=%s" % (uri_of(header(subscribe, "To")), from_tag),
            "To: " + header(subscribe, "From"),
            "Call-ID: " + header(subscribe, "Call-ID"),
            "CSeq: %d NOTIFY" % cseq,
            "Max-Forwards: 70",
            "Contact: <sip:focus@127.0.0.1:%d;transport=tcp>" % self.options.port,
            "Event: conference",
            "Subscription-State: " + state,
        ]
        if body:
            lines.append("Content-Type: application/conference-info+xml")
        lines.append("Content-Length: %d" % len(body.encode()))
        self.send(CRLF.join(lines) + CRLF + CRLF + body)

    def serve(self):
        for message, body in self.messages():
            start = message.split(CRLF, 1)[0]
            if start.startswith("SIP/2.0"):
                continue
            method = start.split(" ", 1)[0]
            callid = header(message, "Call-ID")
            if method == "INVITE":
                self.response(message, 100, "Trying", to_tag=False)
                port = self.focus.join(callid, uri_of(header(message, "From")), body)
                if port is None:
                    self.response(message, 486, "Busy Here")
                    continue
                self.response(message, 200, "OK", "Session-Expires: 3600;refresher=uac",
                              self.sdp_answer(body, port), "application/sdp")
            elif method == "SUBSCRIBE":
                expires = header(message, "Expires") or "3600"
                if expires.strip() == "0":
                    self.focus.unsubscribe(message)
                    self.response(message, 200, "OK", "Expires: 0")
                    self.notify(message, "terminated;reason=timeout", "")
                elif getattr(self.options, "subscribe_status", 200) >= 300:
                    self.response(message, self.options.subscribe_status, "Refused")
                else:
                    status = getattr(self.options, "subscribe_status", 200)
                    self.response(message, status, "Accepted" if status == 202 else "OK",
                                  "Expires: %d" % self.options.expires)
                    self.focus.subscribe(self, message)
                    if getattr(self.options, "terminate", None):
                        self.focus.unsubscribe(message)
                        self.notify(message, "terminated;reason=" + self.options.terminate, "")
            elif method in ("BYE", "REGISTER", "CANCEL"):
                extra = "Expires: 3600" if method == "REGISTER" else ""
                self.response(message, 200, "OK", extra)
                if method == "BYE":
                    self.focus.leave(callid)
            # ACK and anything else: nothing


def serve(options, media, trace_path, ready=None):
    """Listens on options.port and serves each connection on a thread of its own."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(8)
    trace = Trace(trace_path)
    focus = Focus(options, media)
    if ready:
        ready()
    while True:
        sock, _ = listener.accept()
        connection = Connection(sock, options, focus, trace)
        threading.Thread(target=connection.serve, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--media-port", type=int, required=True)
    parser.add_argument("--member", action="append", default=[])
    parser.add_argument("--expires", type=int, default=600)
    parser.add_argument("--ptime", type=int, default=20)
    parser.add_argument("--subscribe-status", type=int, default=200)
    parser.add_argument("--terminate", help="end each subscription after its first NOTIFY, with this reason")
    parser.add_argument("--trace", required=True)
    options = parser.parse_args()

    serve(options, FixedMedia(options.media_port), options.trace,
          lambda: print("ready %d" % options.port, flush=True))


if __name__ == "__main__":
    sys.exit(main())
