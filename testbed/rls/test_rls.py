#!/usr/bin/env python3
"""The resource-list server against kamailio of the test bed, in its RFC 4662 form: a
subscriber of our own (raw SIP over UDP through kamailio) subscribes to alice's list, bob
publishes through kamailio, and the NOTIFYs are read as a client would read them.

Needs the kamailio fixture (VELK_TESTBED_DIR) and holds the rls lock."""

import hashlib
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
RLMI = "{urn:ietf:params:xml:ns:rlmi}"
LIST_URI = "sip:poccontacts_alice@poc.test;pres-list=oma_pocbuddylist"


def kamailio_env():
    path = os.path.join(os.environ["VELK_TESTBED_DIR"], "kamailio.env")
    with open(path) as env:
        return dict(line.strip().split("=", 1) for line in env if "=" in line and not line.startswith("#"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def header(message, name):
    match = re.search(r"^" + re.escape(name) + r":\s*(.*?)\r?$", message, re.M | re.I)
    return match.group(1) if match else None


def parts_of(message):
    """The parts of a multipart body: (headers text, content) in order."""
    boundary = re.search(r'boundary="?([^";]+)"?', header(message, "Content-Type")).group(1)
    body = message.split("\r\n\r\n", 1)[1]
    parts = []
    for chunk in body.split("--" + boundary)[1:]:
        if chunk.startswith("--"):
            break
        head, _, content = chunk.strip("\r\n").partition("\r\n\r\n")
        parts.append((head, content.rstrip("\r\n")))
    return parts


class Peer:
    """One UDP user agent talking to kamailio."""

    def __init__(self, env, user):
        self.env = env
        self.user = user
        self.proxy = ("127.0.0.1", int(env["SIP_PORT"]))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(10)
        self.tag = os.urandom(4).hex()

    def send(self, text):
        self.sock.sendto(text.replace("\n", "\r\n").encode(), self.proxy)

    def receive(self):
        """The next message other than a provisional response; requests are answered 200."""
        while True:
            data = self.sock.recvfrom(65535)[0].decode()
            if data.startswith("SIP/2.0 1"):
                continue
            if not data.startswith("SIP/2.0"):
                self.answer(data)
            return data

    def answer(self, request):
        head = request.split("\r\n\r\n")[0]
        vias = [line for line in head.split("\r\n") if line.lower().startswith("via:")]
        fields = ["From", "To", "Call-ID", "CSeq"]
        text = "SIP/2.0 200 OK\r\n" + "\r\n".join(vias) + "\r\n" + \
            "".join("%s: %s\r\n" % (name, header(head, name)) for name in fields) + "Content-Length: 0\r\n\r\n"
        self.sock.sendto(text.encode(), self.proxy)

    def subscribe(self, supported=True):
        self.send("""SUBSCRIBE %s SIP/2.0
Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s;rport
From: <sip:%s@poc.test>;tag=%s
To: <%s>
Call-ID: %s@test-rls
CSeq: 1 SUBSCRIBE
Contact: <sip:%s@127.0.0.1:%d>
Max-Forwards: 70
Event: presence
%sAccept: application/rlmi+xml,application/pidf+xml,multipart/related
Content-Length: 0

""" % (LIST_URI, self.port, os.urandom(4).hex(), self.user, self.tag, LIST_URI, os.urandom(4).hex(), self.user,
               self.port, "Supported: eventlist\n" if supported else ""))
        return self.receive()

    def publish(self, body):
        """A PUBLISH answering kamailio's Digest challenge; the final status line."""
        def request(cseq, authorization=""):
            self.send("""PUBLISH sip:%s@poc.test SIP/2.0
Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s;rport
From: <sip:%s@poc.test>;tag=%s
To: <sip:%s@poc.test>
Call-ID: publish-%s@test-rls
CSeq: %d PUBLISH
Max-Forwards: 70
Event: presence
Expires: 120
%sContent-Type: application/pidf+xml
Content-Length: %d

""" % (self.user, self.port, os.urandom(4).hex(), self.user, self.tag, self.user, self.tag, cseq, authorization,
                len(body)) + body)
            return self.receive()
        challenge = request(1)
        nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
        ha1 = md5("%s:poc.test:%s" % (self.user, self.env["PASSWORD_" + self.user]))
        ha2 = md5("PUBLISH:sip:%s@poc.test" % self.user)
        response = md5("%s:%s:00000001:cn:auth:%s" % (ha1, nonce, ha2))
        return request(2, 'Proxy-Authorization: Digest username="%s", realm="poc.test", nonce="%s", '
                          'uri="sip:%s@poc.test", response="%s", qop=auth, nc=00000001, cnonce="cn", '
                          'algorithm=MD5\n' % (self.user, nonce, self.user, response)).split("\r\n")[0]


class ResourceListServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = kamailio_env()
        accounts = ["sip:%s@poc.test=%s" % (user, cls.env["PASSWORD_" + user]) for user in cls.env["USERS"].split(",")]
        xcap_port = free_port()
        cls.work = os.path.join(os.environ["VELK_TESTBED_DIR"], "rls-test-%d" % os.getpid())
        os.makedirs(cls.work, exist_ok=True)
        cls.xcap = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "xcapserver", "xcapserver.py"),
                                     "--port", str(xcap_port), "--realm", "poc.test"] +
                                    sum((["--account", a] for a in accounts), []),
                                    stdout=open(os.path.join(cls.work, "xcap.log"), "w"), stderr=subprocess.STDOUT)
        cls.control = "http://127.0.0.1:%d/_control/doc?tree=sip:alice@poc.test" % xcap_port
        root = "http://127.0.0.1:%d/xcap-root" % xcap_port
        cls.wait_for_port(xcap_port)
        cls.put("rls-services", "<?xml version='1.0' encoding='UTF-8'?><rls-services "
                "xmlns='urn:ietf:params:xml:ns:rls-services'><service uri='%s'><resource-list>%s/resource-lists/users/"
                "sip:alice@poc.test/index/~~/resource-lists/list[@name='oma_pocbuddylist']</resource-list><packages>"
                "<package>presence</package></packages></service></rls-services>" % (LIST_URI, root))
        cls.put("resource-lists", "<?xml version='1.0' encoding='UTF-8'?><resource-lists "
                "xmlns='urn:ietf:params:xml:ns:resource-lists'><list name='oma_pocbuddylist'><entry "
                "uri='sip:bob@poc.test'/><entry uri='sip:carol@poc.test'/></list></resource-lists>")
        cls.rls = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "rls.py"), "--port", cls.env["RLS_PORT"],
                                    "--proxy", "127.0.0.1:" + cls.env["SIP_PORT"], "--domain", "poc.test",
                                    "--xcap-root", root, "--trace", os.path.join(cls.work, "rls.trace")] +
                                   sum((["--account", a] for a in accounts), []),
                                   stdout=subprocess.PIPE, stderr=open(os.path.join(cls.work, "rls.err"), "w"))
        assert cls.rls.stdout.readline().startswith(b"ready ")

    @classmethod
    def tearDownClass(cls):
        for process in (cls.rls, cls.xcap):
            process.kill()
            process.wait()

    @classmethod
    def put(cls, auid, body):
        request = urllib.request.Request(cls.control + "&auid=%s&doc=index" % auid, data=body.encode(), method="PUT")
        urllib.request.urlopen(request, timeout=10).read()

    @staticmethod
    def wait_for_port(port):
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("no XCAP server on %d" % port)

    def test_full_state_first_then_each_members_change_as_a_partial_state(self):
        alice = Peer(self.env, "alice")
        answer = alice.subscribe()
        self.assertTrue(answer.startswith("SIP/2.0 200"), answer)
        self.assertEqual(header(answer, "Require"), "eventlist")
        self.assertIn("tag=", header(answer, "To"))

        first = alice.receive()
        self.assertTrue(first.startswith("NOTIFY sip:alice@127.0.0.1:%d" % alice.port), first)
        self.assertTrue(header(first, "Subscription-State").startswith("active"))
        self.assertIn('type="application/rlmi+xml"', header(first, "Content-Type"))
        root = ET.fromstring(parts_of(first)[0][1])
        self.assertEqual(root.get("uri"), LIST_URI)
        self.assertEqual(root.get("fullState"), "true")
        self.assertEqual([r.get("uri") for r in root.findall(RLMI + "resource")],
                         ["sip:bob@poc.test", "sip:carol@poc.test"])

        # Bob's publication reaches alice in a later partial state, as the part the RLMI names.
        entity = "sip:bob@poc.test"
        note = "rls-test-%s" % os.urandom(3).hex()
        self.assertEqual(Peer(self.env, "bob").publish(
            "<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' entity='%s'>"
            "<tuple id='%s'><status><basic>open</basic></status><note>%s</note></tuple></presence>" % (entity, note, note)),
            "SIP/2.0 200 OK")
        versions = [int(root.get("version"))]
        deadline = time.time() + 20
        while time.time() < deadline:
            notify = alice.receive()
            parts = parts_of(notify)
            rlmi = ET.fromstring(parts[0][1])
            versions.append(int(rlmi.get("version")))
            if note not in notify:
                continue
            self.assertEqual(rlmi.get("fullState"), "false")
            resources = rlmi.findall(RLMI + "resource")
            self.assertEqual([r.get("uri") for r in resources], [entity])
            instance = resources[0].find(RLMI + "instance")
            self.assertEqual(instance.get("state"), "active")
            named = [content for head, content in parts[1:] if "<%s>" % instance.get("cid") in head]
            self.assertEqual(len(named), 1)
            self.assertEqual(ET.fromstring(named[0]).get("entity"), entity)
            break
        else:
            self.fail("bob's state never came")
        self.assertEqual(versions, list(range(versions[0], versions[0] + len(versions))))

    def test_a_subscriber_without_eventlist_is_told_to_support_it(self):
        answer = Peer(self.env, "alice").subscribe(supported=False)
        self.assertTrue(answer.startswith("SIP/2.0 421"), answer)
        self.assertEqual(header(answer, "Require"), "eventlist")

    def test_only_the_lists_owner_gets_it(self):
        answer = Peer(self.env, "carol").subscribe()
        self.assertTrue(answer.startswith("SIP/2.0 404"), answer)


if __name__ == "__main__":
    unittest.main()
