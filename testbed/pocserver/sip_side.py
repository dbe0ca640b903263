#!/usr/bin/env python3
"""The SIP side of the PoC test server, written from RFC 3261, RFC 4575 and the
OMA PoC usage alone.

It listens on TCP (the client connects to it as to its proxy) and plays the
PoC server's conference focus:

  INVITE (group or ad-hoc)  -> 100, then 200 with an SDP answer naming the
                               media port pair given on the command line
                               (audio, TBCP one above) and the codec the
                               offer lists first among AMR, Opus and Speex;
  ACK                       -> nothing;
  SUBSCRIBE Event:conference-> 200 with Expires, then a NOTIFY with the
                               conference-info of the session (full state,
                               version 1): the caller and the --member users
                               as connected participants;
  SUBSCRIBE with Expires: 0 -> 200, then a NOTIFY "terminated";
  NOTIFY responses          -> nothing;
  BYE                       -> 200;
  REGISTER                  -> 200, so a client can connect through it.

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


class Connection:
    def __init__(self, sock, options, trace):
        self.sock = sock
        self.options = options
        self.trace = trace
        self.buffer = b""
        self.cseq = 100
        self.tag = "focus%d" % int(time.time() * 1000 % 100000)

    def send(self, text):
        data = text.encode()
        self.sock.sendall(data)
        self.trace.write("--- sent\n" + text + "\n")
        self.trace.flush()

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
            self.trace.write("--- received\n" + text + "\n")
            self.trace.flush()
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

    def sdp_answer(self, offer):
        codec = None
        maps = re.findall(r"a=rtpmap:(\d+) ([^\r\n]+)", offer)
        for number, mapping in maps:
            if mapping.split("/")[0].lower() in ("amr", "opus", "speex"):
                codec = (number, mapping)
                break
        number, mapping = codec or ("97", "opus/48000/2")
        port = self.options.media_port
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

    def conference_info(self, caller, state="full"):
        users = [caller] + list(self.options.member)
        entries = "".join(
            '<user entity="%s" state="full"><display-text>%s</display-text>'
            "<endpoint><status>connected</status></endpoint></user>" % (uri, uri.split(":")[1].split("@")[0])
            for uri in users)
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<conference-info xmlns="urn:ietf:params:xml:ns:conference-info" entity="sip:focus@127.0.0.1" '
                'state="%s" version="1"><users>%s</users></conference-info>\n' % (state, entries))

    def notify(self, subscribe, state, body):
        self.cseq += 1
        from_tag = self.tag
        lines = [
            "NOTIFY %s SIP/2.0" % uri_of(header(subscribe, "Contact")),
            "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bKfocus%d" % (self.options.port, self.cseq),
            "From: <%s>;tag=%s" % (uri_of(header(subscribe, "To")), from_tag),
            "To: " + header(subscribe, "From"),
            "Call-ID: " + header(subscribe, "Call-ID"),
            "CSeq: %d NOTIFY" % self.cseq,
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
            if method == "INVITE":
                self.response(message, 100, "Trying", to_tag=False)
                self.response(message, 200, "OK", "Session-Expires: 3600;refresher=uac",
                              self.sdp_answer(body), "application/sdp")
            elif method == "SUBSCRIBE":
                expires = header(message, "Expires") or "3600"
                if expires.strip() == "0":
                    self.response(message, 200, "OK", "Expires: 0")
                    self.notify(message, "terminated;reason=timeout", "")
                else:
                    self.response(message, 200, "OK", "Expires: %d" % self.options.expires)
                    caller = uri_of(header(message, "From"))
                    self.notify(message, "active;expires=%d" % self.options.expires, self.conference_info(caller))
            elif method in ("BYE", "REGISTER", "CANCEL"):
                extra = "Expires: 3600" if method == "REGISTER" else ""
                self.response(message, 200, "OK", extra)
            # ACK and anything else: nothing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--media-port", type=int, required=True)
    parser.add_argument("--member", action="append", default=[])
    parser.add_argument("--expires", type=int, default=600)
    parser.add_argument("--ptime", type=int, default=20)
    parser.add_argument("--trace", required=True)
    options = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(8)
    trace = open(options.trace, "w")
    print("ready %d" % options.port, flush=True)
    while True:
        sock, _ = listener.accept()
        connection = Connection(sock, options, trace)
        threading.Thread(target=connection.serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
