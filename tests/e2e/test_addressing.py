"""WS-Addressing as strict clients (zeep's addressing plugin, WCF) send it:
MessageID, Action and To marked mustUnderstand, in SOAP 1.1 and 1.2, to
every service the device serves and to an event subscription's address.
Every answer, faults included (an unknown operation, a refused caller), is
parsed as XML and relates to the request's MessageID."""

import urllib.parse
import uuid

import harness
from harness import NS

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = NS["env"]
WSA = "http://www.w3.org/2005/08/addressing"

# path, namespace, an operation open to anyone, an operation the service lacks
SERVICES = [
    ("/onvif/device_service", NS["tds"], "GetServiceCapabilities", "GetAccessPolicy"),
    ("/onvif/services", NS["tan"], "GetServiceCapabilities", "GetAnalyticsEngines"),
    ("/onvif/event_service", NS["tev"], "GetServiceCapabilities", "GetEventBrokers"),
    ("/onvif/media_service", NS["trt"], "GetServiceCapabilities", "GetAudioSources"),
    ("/onvif/media2_service", NS["tr2"], "GetServiceCapabilities", "GetStreamUri"),
]


# A subscription's address, with an operation that needs a caller.
PULL = "<x:Timeout>PT0S</x:Timeout><x:MessageLimit>1</x:MessageLimit>"


def request(version, ns, operation, path, message_id, must_understand, content="", user=None):
    env = SOAP11 if version == 1 else SOAP12
    mu = ' s:mustUnderstand="%s"' % must_understand
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="{env}" xmlns:a="{wsa}" xmlns:x="{ns}"><s:Header>{token}'
            '<a:Action{mu}>{ns}/{op}</a:Action><a:MessageID{mu}>{id}</a:MessageID>'
            '<a:ReplyTo><a:Address>{wsa}/anonymous</a:Address></a:ReplyTo>'
            '<a:To{mu}>http://127.0.0.1{path}</a:To>'
            '</s:Header><s:Body><x:{op}>{content}</x:{op}></s:Body></s:Envelope>'
            .format(env=env, wsa=WSA, ns=ns, op=operation, id=message_id, mu=mu, path=path, content=content,
                    token=harness.username_token(user, user) if user else ""))


class AddressingTest(harness.DeviceCase):
    def test_every_service_answers_relating_to_the_message_id(self):
        from test_events import Events
        subscription = urllib.parse.urlparse(Events(self.dev).subscribe()).path
        cases = [(path, ns, [(open_op, "", None, True), (missing_op, "", None, False)])
                 for path, ns, open_op, missing_op in SERVICES]
        cases.append((subscription, NS["tev"], [("PullMessages", PULL, "admin", True),
                                                ("PullMessages", PULL, None, False)]))
        for path, ns, operations in cases:
            for version, must_understand in ((1, "1"), (1, "true"), (2, "true"), (2, "1")):
                for operation, content, user, served in operations:
                    label = "%s %s SOAP 1.%d mustUnderstand=%s" % (path, operation, version, must_understand)
                    with self.subTest(label):
                        message_id = "urn:uuid:" + str(uuid.uuid4())
                        status, text = self.dev.post(
                            request(version, ns, operation, path, message_id, must_understand, content, user),
                            path=path,
                            headers={"Content-Type": "text/xml; charset=utf-8" if version == 1
                                     else "application/soap+xml; charset=utf-8"})
                        doc = harness.parse(text)  # well-formed, every prefix declared
                        env = SOAP11 if version == 1 else SOAP12
                        self.assertEqual(doc.tag, "{%s}Envelope" % env, text)
                        header = doc.find("{%s}Header" % env)
                        self.assertIsNotNone(header, text)
                        self.assertEqual(header.findtext("{%s}RelatesTo" % WSA), message_id, text)
                        action = header.findtext("{%s}Action" % WSA)
                        fault = doc.find("{%s}Body/{%s}Fault" % (env, env))
                        if served:
                            self.assertEqual(status, 200, text)
                            self.assertIsNone(fault, text)
                            self.assertEqual(action, "%s/%sResponse" % (ns, operation), text)
                        else:
                            self.assertGreaterEqual(status, 400, text)
                            self.assertIsNotNone(fault, text)
                            self.assertEqual(action, WSA + "/soap/fault", text)
                        if version == 2:
                            harness.validate(text)


if __name__ == "__main__":
    import unittest
    unittest.main()
