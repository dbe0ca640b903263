#!/usr/bin/env python3
"""The PoC test server (pocserver.py with its focus) against what it meets behind a proxy:
a subscriber whose connection is gone, an invitee that is no PoC client, a message it cannot
handle. The test plays the proxy: raw SIP over TCP to the focus port, raw RTP and TBCP over UDP
to the participants' ports. Needs nothing of the test bed; standard library only."""

import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PARTICIPANTS = 3
WAIT = 10  # seconds for anything the server should do at once, on a loaded machine


def free_ports(count):
    """`count` consecutive ports from an even one, free for UDP and TCP, below the ephemeral range."""
    for _ in range(200):
        base = random.randrange(21000, 31000, 2)
        probes = []
        try:
            for port in range(base, base + count):
                for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                    probe = socket.socket(socket.AF_INET, kind)
                    probes.append(probe)
                    probe.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no free ports")


def header(message, name):
    match = re.search(r"^" + re.escape(name) + r":\s*(.*?)\r?$", message, re.M | re.I)
    return match.group(1) if match else None


def tbcp_request():
    """A talkburst request (subtype 0) in an RTCP APP packet named PoC1, normal priority."""
    payload = bytes([102, 2, 0, 1, 103, 8]) + struct.pack("!Q", int(time.time()) << 32) + b"\0\0"
    return struct.pack("!BBHI", 0x80, 204, (12 + len(payload)) // 4 - 1, 0x1234) + b"PoC1" + payload


def tbcp_subtypes(data):
    """The subtypes of the TBCP messages in one RTCP datagram."""
    subtypes, offset = [], 0
    while offset + 12 <= len(data):
        first, ptype, words = struct.unpack_from("!BBH", data, offset)
        if ptype == 204 and data[offset + 8:offset + 12] == b"PoC1":
            subtypes.append(first & 0x1F)
        offset += (words + 1) * 4
    return subtypes


class Media:
    """An RTP and RTCP socket pair of one client."""

    def __init__(self):
        base = free_ports(2)
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", base))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", base + 1))
        self.port = base

    def close(self):
        self.rtp.close()
        self.rtcp.close()

    @staticmethod
    def waiting(sock):
        """The datagrams waiting on a socket now."""
        found = []
        sock.setblocking(False)
        try:
            while True:
                found.append(sock.recv(65536))
        except BlockingIOError:
            pass
        finally:
            sock.setblocking(True)
        return found


class Link:
    """One TCP connection to the focus, as the proxy's."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def send(self, lines, body=""):
        text = "\r\n".join(lines) + "\r\nContent-Length: %d\r\n\r\n" % len(body.encode()) + body
        self.sock.sendall(text.encode())

    def receive(self):
        """The next message, whole; socket.timeout when none comes."""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the focus closed the connection")
            self.buffer += chunk
        head, rest = self.buffer.split(b"\r\n\r\n", 1)
        length = re.search(rb"^Content-Length:\s*(\d+)", head, re.M | re.I)
        size = int(length.group(1)) if length else 0
        while len(rest) < size:
            rest += self.sock.recv(65536)
        self.buffer = rest[size:]
        return (head + b"\r\n\r\n" + rest[:size]).decode()

    def final(self, method):
        """The next final response to `method`, skipping provisional ones and requests."""
        while True:
            message = self.receive()
            cseq = header(message, "CSeq") or ""
            if message.startswith("SIP/2.0 1") or not message.startswith("SIP/2.0") or not cseq.endswith(method):
                continue
            return message

    def request(self, method):
        """The next request of `method`, skipping anything else."""
        while True:
            message = self.receive()
            if message.startswith(method + " "):
                return message

    def invite(self, callid, media, resource_list=None, with_from=True):
        sdp = "\r\n".join([
            "v=0", "o=alice 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
            "m=audio %d RTP/AVP 96 97" % media.port,
            "a=rtpmap:96 AMR/8000/1",
            "a=fmtp:96 mode-set=0,1,2,3,4,5,6,7; octet-align=1",
            "a=rtpmap:97 opus/48000/2",
            "m=application %d udp TBCP" % (media.port + 1), ""])
        lines = ["INVITE sip:%s SIP/2.0" % ("poc.test;session=1-1" if resource_list else "team@poc.test"),
                 "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bK%s" % (self.port, callid),
                 "Max-Forwards: 70"]
        if with_from:
            lines.append("From: <sip:alice@poc.test>;tag=a%s" % callid)
        lines += ["To: <sip:team@poc.test>", "Call-ID: " + callid, "CSeq: 1 INVITE",
                  "Contact: <sip:alice@127.0.0.1:%d;transport=tcp>" % self.port]
        if resource_list is None:
            self.send(lines + ["Content-Type: application/sdp"], sdp)
            return
        entries = "".join('<entry uri="%s"/>' % uri for uri in resource_list)
        xml = ('<?xml version="1.0" encoding="UTF-8"?><resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists">'
               "<list>%s</list></resource-lists>" % entries)
        body = ("--B\r\nContent-Type: application/sdp\r\n\r\n" + sdp +
                "\r\n--B\r\nContent-Type: application/resource-lists+xml\r\n\r\n" + xml + "\r\n--B--\r\n")
        self.send(lines + ["Content-Type: multipart/mixed;boundary=B"], body)

    def answer(self, request, status, reason, body="", content_type=None):
        lines = ["SIP/2.0 %d %s" % (status, reason)]
        lines += ["Via: " + via for via in re.findall(r"^Via:\s*(.*?)\r?$", request, re.M | re.I)]
        lines += ["From: " + header(request, "From"), "To: " + header(request, "To") + ";tag=bob1",
                  "Call-ID: " + header(request, "Call-ID"), "CSeq: " + header(request, "CSeq"),
                  "Contact: <sip:bob@127.0.0.1:%d;transport=tcp>" % self.port]
        if content_type:
            lines.append("Content-Type: " + content_type)
        self.send(lines, body)


def audio_port(message):
    return int(re.search(r"^m=audio (\d+)", message, re.M).group(1))


class PocServer(unittest.TestCase):
    def setUp(self):
        self.base = free_ports(2 * PARTICIPANTS)
        self.control_port = free_ports(1)
        self.sip_port = free_ports(1)
        self.output = tempfile.NamedTemporaryFile(prefix="pocserver-", suffix=".log", delete=False)
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "pocserver.py"), "--base-port", str(self.base),
             "--participants", str(PARTICIPANTS), "--control-port", str(self.control_port),
             "--sip-port", str(self.sip_port)],
            stdout=self.output, stderr=subprocess.STDOUT)
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.settimeout(0.5)
        deadline = time.time() + WAIT
        while self.command("ping") is None:
            self.assertLess(time.time(), deadline, "the server did not start: " + self.log())
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        self.server.kill()
        self.server.wait()
        self.control.close()
        os.unlink(self.output.name)

    def log(self):
        with open(self.output.name) as output:
            return output.read()

    def command(self, text):
        """The server's JSON answer, or None when none came in half a second."""
        self.control.sendto(text.encode(), ("127.0.0.1", self.control_port))
        try:
            return json.loads(self.control.recv(1 << 20))
        except socket.timeout:
            return None

    def stats(self):
        stats = self.command("stats")
        self.assertIsNotNone(stats, "the server no longer answers: " + self.log())
        return stats

    def link(self):
        link = Link(self.sip_port)
        self.cleanups.append(link.close)
        return link

    def media(self):
        media = Media()
        self.cleanups.append(media.close)
        return media

    def test_a_gone_subscriber_leaves_every_later_call_served(self):
        gone = self.link()
        gone.send(["SUBSCRIBE sip:team@poc.test SIP/2.0",
                   "Via: SIP/2.0/TCP 127.0.0.1:%d;branch=z9hG4bKsub" % gone.port, "Max-Forwards: 70",
                   "From: <sip:carol@poc.test>;tag=c1", "To: <sip:team@poc.test>", "Call-ID: sub-1",
                   "CSeq: 1 SUBSCRIBE", "Contact: <sip:carol@127.0.0.1:%d;transport=tcp>" % gone.port,
                   "Event: conference", "Expires: 600"])
        self.assertTrue(gone.final("SUBSCRIBE").startswith("SIP/2.0 200"))
        gone.request("NOTIFY")
        gone.close()
        # Each join notifies the subscriber on its dead connection; a proxy's connections come and go.
        for call in range(3):
            link = self.link()
            link.invite("call-%d" % call, self.media())
            self.assertTrue(link.final("INVITE").startswith("SIP/2.0 200"), "call %d" % call)
        self.assertEqual(self.stats()["faults"], [])

    def test_an_invitee_without_floor_control_gets_the_voice_and_no_floor_message(self):
        proxy = self.link()
        caller = self.media()
        proxy.invite("adhoc-1", caller, ["sip:bob@poc.test"])
        answer = proxy.final("INVITE")
        self.assertTrue(answer.startswith("SIP/2.0 200"), answer)
        invitation = proxy.request("INVITE")
        # The offer describes the caller's stream as it is relayed: octet-aligned AMR, said so.
        self.assertIn("a=rtpmap:96 AMR/8000/1\r\na=fmtp:96 mode-set=0,1,2,3,4,5,6,7; octet-align=1\r\n",
                      invitation)
        # A standard client: one audio line taken, the floor-control line refused.
        bob = self.media()
        proxy.answer(invitation, 200, "OK", "\r\n".join([
            "v=0", "o=bob 1 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
            "m=audio %d RTP/AVP 96" % bob.port, "a=rtpmap:96 AMR/8000/1", "a=fmtp:96 octet-align=1",
            "m=application 0 udp TBCP", ""]), "application/sdp")
        proxy.request("ACK")
        # The caller takes the floor: granted to it, taken to the PoC clients among the others.
        server_port = audio_port(answer)
        caller.rtcp.sendto(tbcp_request(), ("127.0.0.1", server_port + 1))
        caller.rtcp.settimeout(WAIT)
        self.assertIn(1, tbcp_subtypes(caller.rtcp.recv(65536)))
        voice = b"\x80\x60\x00\x01" + b"\0" * 8 + b"voice"
        caller.rtp.sendto(voice, ("127.0.0.1", server_port))
        bob.rtp.settimeout(WAIT)
        self.assertEqual(bob.rtp.recv(65536), voice)
        # The floor messages went out before the voice was relayed: none reached bob.
        self.assertEqual(Media.waiting(bob.rtcp), [])
        self.assertEqual(self.stats()["faults"], [])

    def test_a_message_it_cannot_handle_is_said_loudly_and_the_connection_goes_on(self):
        link = self.link()
        link.invite("broken-1", self.media(), with_from=False)
        link.invite("good-1", self.media())
        self.assertEqual(header(link.final("INVITE"), "Call-ID"), "good-1")
        faults = self.stats()["faults"]
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("handling INVITE", faults[0])
        deadline = time.time() + WAIT
        while "FAULT" not in self.log():
            self.assertLess(time.time(), deadline, "the fault was not said")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
