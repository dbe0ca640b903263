#!/usr/bin/env python3
"""A PoC floor-control test server, written from the wire formats alone.

Each participant of one group gets a port pair on 127.0.0.1 (RTP on an even
port, RTCP one above). The server learns a participant's address from its
first packet, relays voice from the floor holder to the others and runs the
floor with TBCP messages in RTCP APP packets named "PoC1" (RFC 3550 6.7):

  request (0)   -> granted (1) to the requester, taken (2) to the others;
                   deny (3, "Other has it") while someone else talks, unless
                   the request is pre-emptive (priority 3), which revokes the
                   holder (6, reason 4) and grants the floor to the requester
  release (4)   -> idle (5) to everyone
  still-alive (16) -> still-alive answer (17)
  the holder is revoked (6, reason 2) when its talk time passes the limit.

With --sip-port it also runs the SIP side of sip_side.py, the conference
focus, in this process: each client that joins by INVITE becomes the next
free participant, its address taken from its SDP offer, and leaves by BYE;
the users an ad-hoc INVITE lists are invited by the focus, and each
invitation's answers are listed in "stats" as "invitations".

The test drives it over a UDP control port with one-line text commands and
reads JSON answers: see CONTROL below. Every RTCP datagram received is also
written to a pcap file (raw IPv4) so an independent decoder can read it.
"""

import argparse
import json
import selectors
import socket
import struct
import sys
import threading
import time

import sip_side

APP = 204
NAME = b"PoC1"
SERVER_SSRC = 0x50C0FFEE

REQUEST, GRANTED, TAKEN, DENY, RELEASE, IDLE, REVOKE, ACK = 0, 1, 2, 3, 4, 5, 6, 7
STILL_ALIVE, STILL_ALIVE_ANSWER, TAKEN_ACK = 16, 17, 18

VIRTUAL = -1  # a talker the test makes up with the "take" command


def app_packet(subtype, payload, ssrc=SERVER_SSRC):
    payload = payload + b"\0" * (-len(payload) % 4)
    words = (12 + len(payload)) // 4 - 1
    return struct.pack("!BBHI", 0x80 | subtype, APP, words, ssrc) + NAME + payload


def taken_payload(ssrc, uri, nickname):
    uri, nickname = uri.encode(), nickname.encode()
    return struct.pack("!I", ssrc) + bytes([1, len(uri)]) + uri + bytes([2, len(nickname)]) + nickname


def deny_payload(reason, phrase):
    phrase = phrase.encode()
    return bytes([reason, len(phrase)]) + phrase


def parse_compound(data):
    """Yields (subtype, type, ssrc, body) of each packet; stops at a bad length."""
    offset = 0
    while offset + 8 <= len(data):
        first, ptype, words = struct.unpack_from("!BBH", data, offset)
        length = (words + 1) * 4
        if first >> 6 != 2 or offset + length > len(data):
            return
        ssrc = struct.unpack_from("!I", data, offset + 4)[0]
        yield first & 0x1F, ptype, ssrc, data[offset + 8:offset + length]
        offset += length


class Pcap:
    """Raw IPv4 frames (link type 101) of the datagrams the server received."""

    def __init__(self, path):
        self.file = open(path, "wb") if path else None
        if self.file:
            self.file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
            self.file.flush()

    def write(self, source, destination, data):
        if not self.file:
            return
        udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(data), 0) + data
        total = 20 + len(udp)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0,
                         socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
        checksum = 0
        for i in range(0, 20, 2):
            checksum += (ip[i] << 8) | ip[i + 1]
        while checksum >> 16:
            checksum = (checksum & 0xFFFF) + (checksum >> 16)
        ip = ip[:10] + struct.pack("!H", ~checksum & 0xFFFF) + ip[12:]
        now = time.time()
        frame = ip + udp
        self.file.write(struct.pack("<IIII", int(now), int((now % 1) * 1e6), len(frame), len(frame)) + frame)
        self.file.flush()


class Participant:
    def __init__(self, index, host, base):
        self.index = index
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind((host, base + 2 * index))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind((host, base + 2 * index + 1))
        self.rtp_peer = None
        self.rtcp_peer = None
        self.ssrc = 0
        self.uri = "sip:user%d@poc.test" % index
        self.nickname = "User %d" % index
        self.last_request = None
        self.joined = False
        self.target = None  # the Request-URI it joined by
        self.outside = False  # kept out of the floor and the voice of the others
        # False for a client that refused the TBCP line (port 0): no PoC client, it gets the
        # voice but no floor message.
        self.floor = True


class Server:
    def __init__(self, args):
        self.args = args
        self.participants = [Participant(i, args.host, args.base_port) for i in range(args.participants)]
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind((args.host, args.control_port))
        self.pcap = Pcap(args.pcap)
        self.holder = None
        self.granted_at = 0.0
        self.revoked = False
        self.talk_limit = args.talk_limit
        self.copies = args.copies
        self.silent = False
        self.no_still_alive = False
        self.drops = {}
        self.received = {}  # "participant:subtype" -> count
        self.sent = {}
        self.rtp_received = [0] * len(self.participants)
        self.rtp_first = [None] * len(self.participants)  # CLOCK_MONOTONIC of the first voice packet
        self.relayed = 0
        self.history = []  # (time, participant, "rx"/"tx", subtype)
        self.sel = selectors.DefaultSelector()
        for p in self.participants:
            self.sel.register(p.rtp, selectors.EVENT_READ, ("rtp", p))
            self.sel.register(p.rtcp, selectors.EVENT_READ, ("rtcp", p))
        self.sel.register(self.control, selectors.EVENT_READ, ("control", None))
        # The SIP side's threads change who takes part while the loop runs.
        self.lock = threading.Lock()
        self.focus = None  # the SIP side's focus, with --sip-port

    # ---- the SIP side's view of the media ----
    def join(self, uri, host, rtp_port, rtcp_port, target=None):
        with self.lock:
            for p in self.participants:
                if not p.joined:
                    p.joined = True
                    p.uri = uri
                    p.target = target
                    p.outside = False
                    p.nickname = uri.split(":", 1)[-1].split("@")[0]
                    # An invitee's addresses come with its answer (attach), or with its first packet.
                    p.rtp_peer = (host, rtp_port) if host else None
                    p.floor = not host or rtcp_port > 0
                    p.rtcp_peer = (host, rtcp_port) if host and p.floor else None
                    p.last_request = None
                    return self.args.base_port + 2 * p.index
        return None

    def attach(self, port, host, rtp_port, rtcp_port):
        with self.lock:
            for p in self.participants:
                if p.joined and self.args.base_port + 2 * p.index == port:
                    p.rtp_peer = (host, rtp_port)
                    p.floor = rtcp_port > 0
                    p.rtcp_peer = (host, rtcp_port) if p.floor else None
                    return

    def leave(self, uri, port=None):
        with self.lock:
            for p in self.participants:
                if p.joined and p.uri == uri and (port is None or self.args.base_port + 2 * p.index == port):
                    if self.holder == p.index:
                        self.go_idle()
                    p.joined = False
                    p.target = None
                    p.rtp_peer = p.rtcp_peer = None
                    p.floor = True
                    return

    # ---- sending ----
    def send(self, participant, subtype, payload=b""):
        if participant.rtcp_peer is None or not participant.floor:
            return
        key = "%d:%d" % (participant.index, subtype)
        if self.drops.get(subtype, 0) > 0:
            self.drops[subtype] -= 1
            self.history.append((time.time(), participant.index, "drop", subtype))
            return
        packet = app_packet(subtype, payload)
        for _ in range(self.copies):
            participant.rtcp.sendto(packet, participant.rtcp_peer)
        self.sent[key] = self.sent.get(key, 0) + 1
        self.history.append((time.time(), participant.index, "tx", subtype))

    def others(self, index):
        return [p for p in self.inside() if p.index != index]

    def inside(self):
        return [p for p in self.participants if not p.outside]

    def talker_identity(self, index):
        if index == VIRTUAL:
            return 0x7A1C0001, "sip:virtual@poc.test", "Virtual"
        p = self.participants[index]
        return p.ssrc, p.uri, p.nickname

    def grant(self, participant):
        self.holder = participant.index
        self.granted_at = time.time()
        self.revoked = False
        self.send(participant, GRANTED)
        ssrc, uri, nickname = self.talker_identity(participant.index)
        for other in self.others(participant.index):
            self.send(other, TAKEN, taken_payload(ssrc, uri, nickname))

    def go_idle(self):
        self.holder = None
        self.revoked = False
        for p in self.inside():
            self.send(p, IDLE)

    # ---- floor ----
    def on_request(self, participant, body):
        priority = 1
        if len(body) >= 4 and body[0] == 102:
            priority = body[3]
        if self.holder is None:
            self.grant(participant)
        elif self.holder == participant.index:
            self.send(participant, GRANTED)  # a repeated request: its granted got lost
        elif priority >= 3 and self.args.preemption:
            if self.holder != VIRTUAL:
                self.send(self.participants[self.holder], REVOKE, struct.pack("!H", 4))
            self.grant(participant)
        else:
            self.send(participant, DENY, deny_payload(1, "Other has it"))

    def on_release(self, participant):
        if self.holder == participant.index:
            self.go_idle()

    def on_tbcp(self, participant, subtype, ssrc, body):
        key = "%d:%d" % (participant.index, subtype)
        self.received[key] = self.received.get(key, 0) + 1
        self.history.append((time.time(), participant.index, "rx", subtype))
        participant.ssrc = ssrc
        if subtype == STILL_ALIVE:
            if not self.silent and not self.no_still_alive:
                self.send(participant, STILL_ALIVE_ANSWER)
            return
        if self.silent:
            return
        if subtype == REQUEST:
            # Clients send each message several times; one request is one timestamp.
            if body == participant.last_request:
                return
            participant.last_request = body
            self.on_request(participant, body)
        elif subtype == RELEASE:
            self.on_release(participant)

    def on_rtcp(self, participant):
        data, peer = participant.rtcp.recvfrom(65536)
        if participant.floor:
            participant.rtcp_peer = peer
        self.pcap.write(peer, participant.rtcp.getsockname(), data)
        for subtype, ptype, ssrc, body in parse_compound(data):
            if ptype == APP and body[:4] == NAME:
                self.on_tbcp(participant, subtype, ssrc, body[4:])

    def on_rtp(self, participant):
        data, peer = participant.rtp.recvfrom(65536)
        participant.rtp_peer = peer
        if len(data) < 12:
            return  # a keep-alive
        self.rtp_received[participant.index] += 1
        if self.rtp_first[participant.index] is None:
            self.rtp_first[participant.index] = time.monotonic()
        if self.holder == participant.index:
            for other in self.others(participant.index):
                if other.rtp_peer is not None:
                    other.rtp.sendto(data, other.rtp_peer)
                    self.relayed += 1

    def check_talk_limit(self):
        if (self.holder is not None and self.holder != VIRTUAL and not self.revoked and self.talk_limit > 0
                and time.time() - self.granted_at >= self.talk_limit):
            self.revoked = True
            self.send(self.participants[self.holder], REVOKE, struct.pack("!H", 2))

    # ---- CONTROL: one command per datagram, JSON answer ----
    def on_control(self):
        data, peer = self.control.recvfrom(65536)
        words = data.decode(errors="replace").split()
        answer = {"ok": True}
        try:
            answer.update(self.command(words))
        except (IndexError, ValueError, KeyError) as error:
            answer = {"ok": False, "error": str(error)}
        self.control.sendto(json.dumps(answer).encode(), peer)

    def command(self, words):
        name = words[0] if words else ""
        if name == "ping":
            return {}
        if name == "stats":
            return {"received": self.received, "sent": self.sent, "rtp_received": self.rtp_received,
                    "rtp_first": self.rtp_first, "relayed": self.relayed, "holder": self.holder,
                    "targets": [p.target if p.joined else None for p in self.participants],
                    "history": [[round(t, 3), i, what, s] for t, i, what, s in self.history],
                    "invitations": self.focus.records() if self.focus else [],
                    "faults": list(sip_side.FAULTS)}
        if name == "reset":
            self.received, self.sent, self.history = {}, {}, []
            self.rtp_received = [0] * len(self.participants)
            self.rtp_first = [None] * len(self.participants)
            self.relayed = 0
            self.drops = {}
            self.holder = None
            self.silent = False
            self.no_still_alive = False
            if self.focus:
                self.focus.clear_records()
            return {}
        if name == "drop":  # drop <subtype> <count>: lose the next sends of a subtype
            self.drops[int(words[1])] = int(words[2])
            return {}
        if name == "silent":  # silent on|off: answer no floor message at all
            self.silent = words[1] == "on"
            return {}
        if name == "no_still_alive":  # no_still_alive on|off
            self.no_still_alive = words[1] == "on"
            return {}
        if name == "peer":  # peer <participant> <host> <rtp port>: what the SDP would tell
            p = self.participants[int(words[1])]
            p.rtp_peer = (words[2], int(words[3]))
            p.rtcp_peer = (words[2], int(words[3]) + 1)
            return {}
        if name == "outside":  # outside <participant>: no floor message nor voice of the others
            self.participants[int(words[1])].outside = True
            return {}
        if name == "talk_limit":
            self.talk_limit = float(words[1])
            return {}
        if name == "copies":
            self.copies = max(1, int(words[1]))
            return {}
        if name == "take":  # a made-up talker takes the floor
            self.holder = VIRTUAL
            ssrc, uri, nickname = self.talker_identity(VIRTUAL)
            for p in self.inside():
                self.send(p, TAKEN, taken_payload(ssrc, uri, nickname))
            return {}
        if name == "idle":
            self.go_idle()
            return {}
        if name == "send":  # send <participant> <subtype> [hex payload]
            p = self.participants[int(words[1])]
            self.send(p, int(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else b"")
            return {}
        raise ValueError("unknown command %r" % name)

    def run(self):
        print("pocserver: ready", flush=True)
        while True:
            for key, _ in self.sel.select(timeout=0.05):
                kind, participant = key.data
                with self.lock:
                    try:
                        if kind == "rtp":
                            self.on_rtp(participant)
                        elif kind == "rtcp":
                            self.on_rtcp(participant)
                        else:
                            self.on_control()
                    except Exception:
                        # Said loudly; the other participants and sessions go on being served.
                        sip_side.report_fault("pocserver: %s of participant %s" % (
                            kind, participant.index if participant else "-"))
            with self.lock:
                try:
                    self.check_talk_limit()
                except Exception:
                    sip_side.report_fault("pocserver: talk limit")


def main():
    sip_side.exit_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--base-port", type=int, required=True, help="RTP port of participant 0 (even)")
    parser.add_argument("--participants", type=int, default=2)
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--talk-limit", type=float, default=0, help="seconds; 0 for none")
    parser.add_argument("--copies", type=int, default=1, help="copies of each TBCP message sent")
    parser.add_argument("--no-preemption", dest="preemption", action="store_false")
    parser.add_argument("--pcap", default="")
    parser.add_argument("--sip-port", type=int, default=0, help="TCP port of the conference focus; 0 for none")
    parser.add_argument("--sip-trace", default="/dev/null", help="file of the SIP messages the focus saw")
    parser.add_argument("--member", action="append", default=[], help="a participant the focus lists always")
    args = parser.parse_args()
    server = Server(args)
    if args.sip_port:
        focus_options = argparse.Namespace(port=args.sip_port, member=args.member, expires=600, ptime=20,
                                           invite_listed=True)
        started = threading.Event()
        server.focus = sip_side.Focus(focus_options, server)
        threading.Thread(target=sip_side.serve,
                         args=(focus_options, server, args.sip_trace, started.set, server.focus),
                         daemon=True).start()
        if not started.wait(5):
            return 1
    server.run()


if __name__ == "__main__":
    sys.exit(main())
