#!/usr/bin/env python3
"""Validates XML snippets against the official ONVIF schema.

usage: validate_onvif.py WSDL_DIR KIND:FILE...
  description:FILE  a tt:RuleDescription element (checked as tt:ConfigDescription)
  element:FILE      an element declared globally by the ONVIF schema (strict)
Prints one line per invalid snippet; exits 0 when all are valid, 1 when not,
77 when the xmlschema module is missing."""
import os
import sys
import tempfile

try:
    import xmlschema
except ImportError:
    print("python3-xmlschema is not installed")
    sys.exit(77)

wsdl = sys.argv[1]
HOLDER = """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:tt="http://www.onvif.org/ver10/schema" targetNamespace="urn:test:holder"
 elementFormDefault="qualified">
 <xs:import namespace="http://www.onvif.org/ver10/schema" schemaLocation="{0}/ver10/schema/onvif.xsd"/>
 <xs:import namespace="http://www.onvif.org/ver20/analytics" schemaLocation="{0}/ver20/analytics/rules.xsd"/>
 <xs:element name="Rules" type="tt:SupportedRules"/>
</xs:schema>"""
# The ONVIF schema imports these by URL; answer them from the local copies.
locations = [
    ("http://www.w3.org/2005/05/xmlmime", wsdl + "/external/xmlmime"),
    ("http://www.w3.org/2003/05/soap-envelope", wsdl + "/external/soap-envelope.xsd"),
    ("http://docs.oasis-open.org/wsn/b-2", wsdl + "/external/b-2.xsd"),
    ("http://www.w3.org/2004/08/xop/include", wsdl + "/external/include"),
]
with tempfile.TemporaryDirectory() as tmp:
    holder = os.path.join(tmp, "holder.xsd")
    with open(holder, "w") as f:
        f.write(HOLDER.format(os.path.abspath(wsdl)))
    # lax: the envelope schema uses xml:lang without importing it
    schema = xmlschema.XMLSchema(holder, locations=locations, validation="lax")

bad = 0
for arg in sys.argv[2:]:
    kind, path = arg.split(":", 1)
    with open(path) as f:
        text = f.read()
    if kind == "description":
        text = '<h:Rules xmlns:h="urn:test:holder">' + text + "</h:Rules>"
    try:
        schema.validate(text)
    except Exception as e:  # noqa: BLE001 - any failure is a finding
        bad += 1
        print("%s: %s" % (path, str(e).splitlines()[0]))
sys.exit(1 if bad else 0)
