#!/usr/bin/env python3
"""The SIP side of the PoC test server, written from RFC 3261, RFC 4575 and the
OMA PoC usage alone.

It listens on TCP (the client connects to it as to its proxy) and plays the
PoC server's conference focus:

  INVITE (group or ad-hoc)  -> 100, then 200 with an SDP answer naming the
                               caller's media port pair (audio, TBCP one
                               above) and the codec the offer lists first
                               among AMR, Opus and Speex; the caller joins
                               the session; an ad-hoc INVITE whose
                               multipart body holds a resource list makes
                               the focus INVITE each listed user (see
                               Invitations below);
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

Invitations: the focus sends each invitee an INVITE over the connection the
ad-hoc INVITE came on (kamailio's), From and P-Asserted-Identity the inviting
user, Contact the focus with ;session=1-1 (one invitee) or ;session=adhoc, and
an SDP offer of a port pair of its own. Every answer is recorded (`records()`:
URI, Call-ID, provisional and final status, CLOCK_MONOTONIC times); a 2xx is
ACKed and joins the invitee, any other final answer is ACKed and frees the
port pair. A session made this way ends once fewer than two of its parties
are left (the inviter, invitees joined or still ringing): the focus then
CANCELs the invitations still ringing and sends BYE to whoever is still in.

Each join and leave sends every subscriber a new full state, its version one
higher. Run alone, every caller is given --media-port; pocserver.py runs this
side in its own process (--sip-port) and gives each caller the port pair of a
participant of its floor, so that voice and floor reach the right client.

Everything it receives is written, one message per block, to --trace.
It prints "ready PORT" on standard output once it listens.
"""

import argparse
import os
import re
import socket
import sys
import threading
import time
import traceback
from xml.etree import ElementTree

CRLF = "\r\n"

# Every fault of this process, in order: pocserver.py lists them in "stats". A fault is said on
# standard error at once, and the server goes on serving the other sessions.
FAULTS = []


def report_fault(where):
    """Says the exception being handled, loudly, and keeps it for "stats"."""
    text = "%s: %s" % (where, traceback.format_exc().strip())
    FAULTS.append(text)
    print("FAULT " + text, file=sys.stderr, flush=True)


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

    def join(self, uri, host, rtp_port, rtcp_port, target=None):
        return self.port

    def attach(self, port, host, rtp_port, rtcp_port):
        pass

    def leave(self, uri, port=None):
        pass


class Invitation:
    """One INVITE of the focus to an invitee, and what came of it."""

    def __init__(self, session, uri, number):
        self.session = session
        self.uri = uri
        self.callid = "focus-invite-%d-%d@127.0.0.1" % (int(time.time() * 1000) % 1000000, number)
        self.branch = "z9hG4bKfocusinv%d%d" % (int(time.time() * 1000) % 1000000, number)
        self.tag = "focusinv%d" % number
        self.port = None  # the focus's port pair offered to the invitee
        self.to = None  # the To of the final answer, with the invitee's tag
        self.contact = None  # the invitee's Contact from its 2xx
        self.provisional = None
        self.final = None
        self.cancelled = False
        self.joined = False
        self.left = False
        self.record = {"uri": uri, "inviter": uri_of(header(session.invite, "From")),
                       "call_id": self.callid, "provisional": None, "status": None,
                       "invited_at": time.monotonic(), "answered_at": None}

    def ringing(self):
        return self.final is None and not self.cancelled

    def present(self):
        return self.ringing() or (self.joined and not self.left)


class AdhocSession:
    """An ad-hoc INVITE's session: its inviter's dialog and the invitations it made."""

    def __init__(self, connection, invite, tag):
        self.connection = connection
        self.invite = invite
        self.tag = tag  # our To tag in the inviter's dialog
        self.callid = header(invite, "Call-ID")
        self.invitations = []
        self.over = False


class Focus:
    """One conference: who is in it, who subscribed to its state, and the focus's invitations."""

    def __init__(self, options, media):
        self.options = options
        self.media = media
        self.lock = threading.Lock()
        self.joined = {}  # Call-ID of the INVITE dialog -> (caller URI, media port)
        self.subscriptions = {}  # Call-ID of the SUBSCRIBE dialog -> (connection, SUBSCRIBE)
        self.version = 0
        self.sessions = {}  # Call-ID of an inviter's dialog -> AdhocSession
        self.invitations = {}  # Call-ID of the focus's INVITE -> Invitation
        self.numbered = 0
        # Records are read from the control loop, which holds the floor's lock: a lock of
        # their own keeps the two lock orders apart.
        self.records_lock = threading.Lock()
        self.answer_records = []

    def members(self):
        users = list(self.options.member)
        for uri, _ in self.joined.values():
            if uri not in users:
                users.append(uri)
        return users

    def join(self, callid, uri, offer, target=None):
        with self.lock:
            if callid in self.joined:
                return self.joined[callid][1]
            host = re.search(r"^c=IN IP4 (\S+)", offer, re.M)
            audio = re.search(r"^m=audio (\d+)", offer, re.M)
            tbcp = re.search(r"^m=application (\d+)", offer, re.M)
            if not (host and audio):
                return None
            rtp = int(audio.group(1))
            port = self.media.join(uri, host.group(1), rtp, int(tbcp.group(1)) if tbcp else rtp + 1, target)
            if port is None:
                return None
            self.joined[callid] = (uri, port)
        self.notify_all()
        return port

    def leave(self, callid):
        with self.lock:
            left = self.joined.pop(callid, None)
            invitation = self.invitations.get(callid)
            if invitation is not None:
                invitation.left = True
            if left is not None:
                self.media.leave(left[0], left[1])
            session = self.sessions.get(callid) or (invitation.session if invitation else None)
        if left is not None:
            self.notify_all()
        if session is not None:
            self.end_if_alone(session)

    # ---- invitations ----
    def invite_all(self, connection, invite, offer, tag, invitees):
        """Sends each invitee an INVITE on `connection`, for the session of `invite`."""
        session = AdhocSession(connection, invite, tag)
        sent = []
        with self.lock:
            if session.callid in self.sessions:
                return
            self.sessions[session.callid] = session
            for uri in invitees:
                self.numbered += 1
                invitation = Invitation(session, uri, self.numbered)
                invitation.port = self.media.join(uri, None, 0, 0)
                session.invitations.append(invitation)
                self.invitations[invitation.callid] = invitation
                sent.append(invitation)
        with self.records_lock:
            self.answer_records.extend(invitation.record for invitation in sent)
        for invitation in sent:
            if invitation.port is None:
                self.answered(invitation, 486)  # no port pair left: the focus is full
                continue
            connection.send_invite(invitation, offer, len(invitees) == 1)
        if not sent:
            self.end_if_alone(session)

    def on_response(self, connection, response, body):
        status = int(response.split(" ", 2)[1])
        cseq = (header(response, "CSeq") or "").split()
        invitation = self.invitations.get(header(response, "Call-ID"))
        if invitation is None or len(cseq) < 2 or cseq[1] != "INVITE":
            return
        if status < 200:
            invitation.provisional = status
            with self.records_lock:
                invitation.record["provisional"] = status
            return
        first = invitation.final is None
        if first:
            invitation.to = header(response, "To")
        if 200 <= status < 300:
            invitation.contact = uri_of(header(response, "Contact"))
            connection.send_ack(invitation, two_hundred=True)
            if not first:
                return  # a repeated 2xx: its ACK went again
            if invitation.cancelled or invitation.session.over:
                self.answered(invitation, status)
                connection.send_bye_to_invitee(invitation)
                invitation.left = True
                return
            self.answered(invitation, status)
            self.join_invitee(invitation, body)
            return
        connection.send_ack(invitation, two_hundred=False)
        if first:
            self.answered(invitation, status)

    def answered(self, invitation, status):
        invitation.final = status
        with self.records_lock:
            invitation.record["status"] = status
            invitation.record["answered_at"] = time.monotonic()
        if not 200 <= status < 300:
            with self.lock:
                if invitation.port is not None:
                    self.media.leave(invitation.uri, invitation.port)
            self.end_if_alone(invitation.session)

    def join_invitee(self, invitation, answer):
        host = re.search(r"^c=IN IP4 (\S+)", answer, re.M)
        audio = re.search(r"^m=audio (\d+)", answer, re.M)
        tbcp = re.search(r"^m=application (\d+)", answer, re.M)
        with self.lock:
            if host and audio:
                rtp = int(audio.group(1))
                self.media.attach(invitation.port, host.group(1), rtp, int(tbcp.group(1)) if tbcp else rtp + 1)
            invitation.joined = True
            self.joined[invitation.callid] = (invitation.uri, invitation.port)
        self.notify_all()

    def end_if_alone(self, session):
        """Ends a session with fewer than two parties left: CANCEL the ringing, BYE the rest."""
        with self.lock:
            if session.over:
                return
            parties = [i for i in session.invitations if i.present()]
            inviter_in = session.callid in self.joined
            if len(parties) + (1 if inviter_in else 0) >= 2:
                return
            session.over = True
        for invitation in parties:
            if invitation.ringing():
                invitation.cancelled = True
                session.connection.send_cancel(invitation)
            else:
                session.connection.send_bye_to_invitee(invitation)
                self.leave(invitation.callid)
        if inviter_in:
            session.connection.send_bye_to_inviter(session)
            self.leave(session.callid)

    def records(self):
        with self.records_lock:
            return [dict(record) for record in self.answer_records]

    def clear_records(self):
        with self.records_lock:
            self.answer_records = []

    # ---- conference state ----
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
            targets = list(self.subscriptions.items())
        for callid, (connection, subscribe) in targets:
            try:
                self.notify_one(connection, subscribe)
            except OSError as error:
                # The subscriber's connection is gone (a proxy closes idle ones): its
                # subscription goes with it, and the others still hear of the change.
                print("sip_side: the connection of subscription %s is gone (%s): dropping it" % (callid, error),
                      file=sys.stderr, flush=True)
                with self.lock:
                    self.subscriptions.pop(callid, None)


def multipart_parts(message, body):
    """(content type, text) of each part of a multipart body; the body itself otherwise."""
    content_type = header(message, "Content-Type") or header(message, "c") or ""
    boundary = re.search(r'boundary="?([^";]+)"?', content_type, re.I)
    if not content_type.lower().startswith("multipart/") or not boundary:
        return [(content_type.split(";")[0].strip().lower(), body)]
    parts = []
    for chunk in body.split("--" + boundary.group(1))[1:]:
        if chunk.startswith("--"):
            break
        chunk = chunk.lstrip("\r\n")
        head, _, text = chunk.partition("\r\n\r\n")
        kind = re.search(r"^Content-Type:\s*([^;\r\n]+)", head, re.M | re.I)
        parts.append(((kind.group(1).strip().lower() if kind else ""), text.rstrip("\r\n") + "\r\n"))
    return parts


def resource_list_uris(xml_text):
    """The entry URIs of a resource list, unescaped; none from a list that does not parse."""
    try:
        root = ElementTree.fromstring(xml_text.strip())
    except ElementTree.ParseError:
        return []
    return [entry.get("uri") for entry in root.iter("{urn:ietf:params:xml:ns:resource-lists}entry")
            if entry.get("uri")]


def conference_info(users, version):
    # The name goes on the user and on its endpoint, where a client may read it from either.
    entries = "".join(
        '<user entity="%s" state="full"><display-text>%s</display-text>'
        "<endpoint><display-text>%s</display-text><status>connected</status></endpoint></user>"
        % (uri, uri.split(":")[1].split("@")[0], uri.split(":")[1].split("@")[0])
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

    def sdp_answer(self, offer, port, with_format=False):
        """The session's SDP on our port pair, in the codec the offer lists first among AMR, Opus
        and Speex. `with_format` adds the offer's format parameters of that codec: the focus's
        offer to an invitee describes the caller's stream, which it relays as it is (octet-aligned
        AMR, say, which a standard client takes only when told so)."""
        codec = None
        maps = re.findall(r"a=rtpmap:(\d+) ([^\r\n]+)", offer)
        for number, mapping in maps:
            if mapping.split("/")[0].lower() in ("amr", "opus", "speex"):
                codec = (number, mapping)
                break
        number, mapping = codec or ("97", "opus/48000/2")
        fmtp = re.search(r"^a=fmtp:%s ([^\r\n]+)" % re.escape(number), offer, re.M) if with_format else None
        return CRLF.join([
            "v=0",
            "o=focus 1 1 IN IP4 127.0.0.1",
            "s=-",
            "c=IN IP4 127.0.0.1",
            "t=0 0",
            "m=audio %d RTP/AVP %s" % (port, number),
            "a=rtpmap:%s %s" % (number, mapping),
        ] + (["a=fmtp:%s %s" % (number, fmtp.group(1))] if fmtp else []) + [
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

    # ---- requests of the focus's own ----
    def next_cseq(self):
        with self.send_lock:
            self.cseq += 1
            return self.cseq

    def via(self, branch):
        return "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=%s" % (self.options.port, branch)

    def contact(self, session_param=None):
        extra = ";session=" + session_param if session_param else ""
        return "Contact: <sip:focus@127.0.0.1:%d;transport=tcp%s>" % (self.options.port, extra)

    def request(self, lines, body="", content_type=None):
        if content_type:
            lines.append("Content-Type: " + content_type)
        lines.append("Content-Length: %d" % len(body.encode()))
        self.send(CRLF.join(lines) + CRLF + CRLF + body)

    def invitation_from(self, invitation):
        inviter = re.sub(r";\s*tag=[^;>]*", "", header(invitation.session.invite, "From"))
        return inviter, "From: %s;tag=%s" % (inviter, invitation.tag)

    def send_invite(self, invitation, offer, one_to_one):
        inviter, from_line = self.invitation_from(invitation)
        self.request([
            "INVITE %s SIP/2.0" % invitation.uri,
            self.via(invitation.branch),
            "Max-Forwards: 70",
            from_line,
            "To: <%s>" % invitation.uri,
            "Call-ID: " + invitation.callid,
            "CSeq: 1 INVITE",
            "P-Asserted-Identity: " + inviter,
            self.contact("1-1" if one_to_one else "adhoc"),
            "Content-Disposition: session",
        ], self.sdp_answer(offer, invitation.port, with_format=True), "application/sdp")

    def invitation_request(self, invitation, method, target, branch, cseq, to=None):
        _, from_line = self.invitation_from(invitation)
        self.request([
            "%s %s SIP/2.0" % (method, target),
            self.via(branch),
            "Max-Forwards: 70",
            from_line,
            "To: " + (to or "<%s>" % invitation.uri),
            "Call-ID: " + invitation.callid,
            "CSeq: %d %s" % (cseq, method),
        ])

    def send_ack(self, invitation, two_hundred):
        # A 2xx is ACKed end to end in a new transaction; any other answer within the
        # INVITE's own, hop by hop.
        target = invitation.contact if two_hundred and invitation.contact else invitation.uri
        branch = invitation.branch + ("ack" if two_hundred else "")
        self.invitation_request(invitation, "ACK", target, branch, 1, invitation.to)

    def send_cancel(self, invitation):
        self.invitation_request(invitation, "CANCEL", invitation.uri, invitation.branch, 1)

    def send_bye_to_invitee(self, invitation):
        self.invitation_request(invitation, "BYE", invitation.contact or invitation.uri,
                                "z9hG4bKfocusbye%d" % self.next_cseq(), 2, invitation.to)

    def send_bye_to_inviter(self, session):
        invite = session.invite
        cseq = self.next_cseq()
        to = header(invite, "To")
        if "tag=" not in to:
            to += ";tag=" + session.tag
        self.request([
            "BYE %s SIP/2.0" % uri_of(header(invite, "Contact")),
            self.via("z9hG4bKfocusbye%d" % cseq),
            "Max-Forwards: 70",
            "From: " + to,
            "To: " + header(invite, "From"),
            "Call-ID: " + session.callid,
            "CSeq: %d BYE" % cseq,
        ])

    def serve(self):
        try:
            for message, body in self.messages():
                try:
                    self.handle(message, body)
                except Exception:
                    report_fault("sip_side: handling " + message.split(CRLF, 1)[0])
        except OSError:
            pass  # the peer closed the connection, or broke it
        except Exception:
            report_fault("sip_side: reading a connection")

    def handle(self, message, body):
        start = message.split(CRLF, 1)[0]
        if start.startswith("SIP/2.0"):
            self.focus.on_response(self, message, body)
            return
        method = start.split(" ", 1)[0]
        callid = header(message, "Call-ID")
        if method == "INVITE":
            self.response(message, 100, "Trying", to_tag=False)
            parts = multipart_parts(message, body)
            offer = next((text for kind, text in parts if kind == "application/sdp"), body)
            lists = [text for kind, text in parts if kind == "application/resource-lists+xml"]
            port = self.focus.join(callid, uri_of(header(message, "From")), offer, start.split(" ")[1])
            if port is None:
                self.response(message, 486, "Busy Here")
                return
            self.response(message, 200, "OK", "Session-Expires: 3600;refresher=uac",
                          self.sdp_answer(offer, port), "application/sdp")
            invitees = [uri for text in lists for uri in resource_list_uris(text)]
            if invitees and getattr(self.options, "invite_listed", False) and "tag=" not in (header(message, "To") or ""):
                self.focus.invite_all(self, message, offer, self.tag, invitees)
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


def serve(options, media, trace_path, ready=None, focus=None):
    """Listens on options.port and serves each connection on a thread of its own."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(8)
    trace = Trace(trace_path)
    focus = focus or Focus(options, media)
    if ready:
        ready()
    while True:
        sock, _ = listener.accept()
        connection = Connection(sock, options, focus, trace)
        threading.Thread(target=connection.serve, daemon=True).start()


def exit_with_parent():
    """Ends this server once the process that started it is gone. A test that aborts runs no
    destructor, and a server left behind would keep its port (the focus port is one per
    kamailio) from every test after it."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--media-port", type=int, required=True)
    parser.add_argument("--member", action="append", default=[])
    parser.add_argument("--expires", type=int, default=600)
    parser.add_argument("--ptime", type=int, default=20)
    parser.add_argument("--subscribe-status", type=int, default=200)
    parser.add_argument("--terminate", help="end each subscription after its first NOTIFY, with this reason")
    parser.add_argument("--invite-listed", action="store_true",
                        help="invite the users an ad-hoc INVITE lists; needs a proxy in front that routes them, "
                             "as pocserver.py runs it behind kamailio (alone, the caller's connection reaches "
                             "only the caller)")
    parser.add_argument("--trace", required=True)
    options = parser.parse_args()

    serve(options, FixedMedia(options.media_port), options.trace,
          lambda: print("ready %d" % options.port, flush=True))


if __name__ == "__main__":
    sys.exit(main())
