"""Run by test_ws_discovery inside a private network namespace (unshare
--net): sets up loopback for multicast, starts the device with discovery on,
watches and probes it, and prints what it saw as one JSON object. Never run
it outside such a namespace: it sends multicast."""

import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import uuid

import harness

GROUP = "239.255.255.250"
PORT = 3702
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"


def setup_loopback():
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", GROUP + "/32", "dev", "lo"]):
        subprocess.run(cmd, check=True)


def group_listener():
    """A socket that sees every datagram sent to the group on loopback."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    s.settimeout(0.2)
    return s


def seen(listener, kind, timeout=5.0):
    """The first message of that kind (Hello, Bye) the group carries within the time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data = listener.recv(65536)
        except socket.timeout:
            continue
        doc = harness.parse(data)
        body = doc.find("{%s}Body" % harness.NS["env"])
        if body is not None and len(body) and body[0].tag == "{%s}%s" % (WSD, kind):
            return data.decode()
    return None


def probe_message(body, message_id=None):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="%s"'
            ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">'
            '<s:Header><a:MessageID>%s</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
            '<a:Action>%s/Probe</a:Action></s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (WSD, message_id or "urn:uuid:" + str(uuid.uuid4()), WSD, body)).encode()


def ask(body, repeat=1, wait=1.5, message_id=None):
    """Sends a request to the group (repeat times, same MessageID) and
    returns the replies that came back to the sender within the wait."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, struct.pack("b", 1))
    s.bind(("127.0.0.1", 0))
    message = probe_message(body, message_id or "urn:uuid:" + str(uuid.uuid4()))
    for _ in range(repeat):
        s.sendto(message, (GROUP, PORT))
    replies = []
    deadline = time.monotonic() + wait
    s.settimeout(0.1)
    while time.monotonic() < deadline:
        try:
            replies.append(s.recv(65536).decode())
        except socket.timeout:
            pass
    s.close()
    return replies


def flood(count, source, other):
    """Sends count Probes (each its own MessageID) from one address as fast
    as it can; returns the answers it got and the seconds from the first
    Probe sent to the last answer seen (every answer was decided within
    them). Then another address probes every 0.1 s until it is answered
    (the daemon may have dropped some, its socket's buffer full): by then
    the daemon has read the flood, and the flood's answers are waited for
    the longest delay longer."""
    def sender(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, struct.pack("b", 1))
        s.bind((address, 0))
        return s
    sockets = {address: sender(address) for address in (source, other)}
    probes = [probe_message(probe()) for _ in range(count)]
    first = time.monotonic()
    last = first
    for message in probes:
        sockets[source].sendto(message, (GROUP, PORT))
    answers = dict.fromkeys(sockets, 0)
    by_socket = {s: address for address, s in sockets.items()}
    deadline = time.monotonic() + 60
    next_probe = 0
    while time.monotonic() < deadline:
        if not answers[other] and time.monotonic() >= next_probe:
            sockets[other].sendto(probe_message(probe()), (GROUP, PORT))
            next_probe = time.monotonic() + 0.1
        ready, _, _ = select.select(list(by_socket), [], [], 0.05)
        for s in ready:
            if ":ProbeMatches>" in s.recv(65536).decode():
                answers[by_socket[s]] += 1
                if by_socket[s] == source:
                    last = time.monotonic()
                elif answers[other] == 1:
                    deadline = time.monotonic() + 0.6  # the longest answer delay is 0.5 s
    for s in sockets.values():
        s.close()
    return {"answers": answers[source], "other": answers[other], "seconds": last - first}


def drain(listener):
    """Reads what the group carried so far (a flood fills the listener's buffer)."""
    listener.settimeout(0)
    try:
        while True:
            listener.recv(65536)
    except (BlockingIOError, socket.timeout):
        pass
    listener.settimeout(0.2)


def probe(types="dn:NetworkVideoTransmitter", scopes=None, match_by=None):
    scope_el = ""
    if scopes is not None:
        scope_el = '<d:Scopes%s>%s</d:Scopes>' % (' MatchBy="%s"' % match_by if match_by else "", scopes)
    return "<d:Probe><d:Types>%s</d:Types>%s</d:Probe>" % (types, scope_el)


def main():
    setup_loopback()
    out = {}
    listener = group_listener()
    with harness.Device(wsd_settings={"discovery": "true"}) as dev:
        out["device_url"] = dev.device_url
        out["hello"] = seen(listener, "Hello")
        svc, _ = dev.device("admin", "admin")
        out["endpoint_scopes"] = [s.ScopeItem for s in svc.GetScopes()]
        out["npm_probe"] = harness.node_client("probe", 3000)
        out["probes"] = {
            "types only": ask(probe()),
            "device type": ask(probe("tds:Device")),
            "unknown type": ask(probe("tds:Printer")),
            "scope prefix": ask(probe(scopes="onvif://www.onvif.org/location")),
            "scope lacking": ask(probe(scopes="onvif://www.onvif.org/name/Nobody")),
            "scope exact strcmp0": ask(probe(scopes="onvif://www.onvif.org/name/DemoCam",
                                             match_by=WSD + "/strcmp0")),
            "prefix under strcmp0": ask(probe(scopes="onvif://www.onvif.org/name", match_by=WSD + "/strcmp0")),
            "repeated": ask(probe(), repeat=3),
        }
        endpoint = None
        if out["hello"]:
            doc = harness.parse(out["hello"])
            endpoint = doc.findtext(".//{http://schemas.xmlsoap.org/ws/2004/08/addressing}Address")
        out["endpoint"] = endpoint
        out["endpoint_reference"] = svc.GetEndpointReference().GUID
        out["mode_shown"] = svc.GetDiscoveryMode()
        out["resolve"] = ask('<d:Resolve><a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference>'
                             '</d:Resolve>' % endpoint)
        out["resolve_other"] = ask('<d:Resolve><a:EndpointReference><a:Address>urn:uuid:%s</a:Address>'
                                   '</a:EndpointReference></d:Resolve>' % uuid.uuid4())
        svc.SetDiscoveryMode(DiscoveryMode="NonDiscoverable")
        out["bye_on_hiding"] = seen(listener, "Bye")
        out["mode_hidden"] = svc.GetDiscoveryMode()
        out["hidden_probe"] = ask(probe())
        out["hidden_npm_probe"] = harness.node_client("probe", 2000)
        svc.SetDiscoveryMode(DiscoveryMode="Discoverable")
        out["hello_on_showing"] = seen(listener, "Hello")
        out["flood"] = flood(5000, "127.0.0.2", "127.0.0.3")
        drain(listener)
        dev.wsd.stop()
        out["bye_at_stop"] = seen(listener, "Bye")
        out["log"] = dev.wsd.read_log()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
