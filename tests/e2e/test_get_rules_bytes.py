"""GetRules answers exactly the bytes it answered before its output path was
made faster: after creates, modifies and deletes of rules of each type, with
names that need escaping, characters outside ASCII and parameters in
namespaces of their own, the answer is compared byte for byte with
golden/get_rules.xml (written by the code before that change; WSD_WRITE_GOLDEN=1
writes it anew). The rules come in the order of the rule cache's hash table,
which differs from one run to the next: the file holds them sorted, and the
answer is compared with its rules sorted the same way."""

import os
import re
import unittest

import harness
from harness import envelope

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden", "get_rules.xml")
TOKEN = "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
POINTS = '<tt:Point x="0" y="0"/><tt:Point x="0.5" y="-0.25"/><tt:Point x="1" y="1"/>'
LINE = ('<tt:Parameters><tt:ElementItem Name="Segments"><tt:Polyline>%s</tt:Polyline></tt:ElementItem>'
        '</tt:Parameters>' % POINTS)
FIELD = ('<tt:Parameters><tt:ElementItem Name="Field"><tt:Polygon>%s</tt:Polygon></tt:ElementItem>'
         '</tt:Parameters>' % POINTS)
CELLS = ('<tt:Parameters><tt:SimpleItem Name="MinCount" Value="5"/><tt:SimpleItem Name="AlarmOnDelay" Value="100"/>'
         '<tt:SimpleItem Name="AlarmOffDelay" Value="100"/><tt:SimpleItem Name="ActiveCells" Value="/v/+8A=="/>'
         '</tt:Parameters>')
# Parameters written with prefixes of the client's own, declared further up.
LINE_OWN_PREFIXES = ('<p:Parameters xmlns:p="http://www.onvif.org/ver10/schema"><p:ElementItem Name="Segments">'
                     '<Polyline xmlns="http://www.onvif.org/ver10/schema"><Point x="0.1" y="0.2"/>'
                     '<Point x="0.3" y="0.4"/></Polyline></p:ElementItem>'
                     '</p:Parameters>')


def rule(name, type_, parameters):
    return '<tan:Rule Name="%s" Type="tt:%s">%s</tan:Rule>' % (name, type_, parameters)


def rules_sorted(answer):
    """The answer's bytes with its Rule elements in sorted order."""
    rules = re.findall(rb"<tan:Rule .*?</tan:Rule>", answer)
    first, last = answer.index(rules[0]), answer.rindex(rules[-1]) + len(rules[-1])
    return answer[:first] + b"".join(sorted(rules)) + answer[last:]


def call(dev, operation, content):
    status, text = dev.post(envelope("<tan:%s>%s%s</tan:%s>" % (operation, TOKEN, content, operation),
                                     "admin", "admin"))
    return status, text


class GetRulesBytesTest(harness.DeviceCase):
    def test_answer_unchanged_after_creates_modifies_deletes(self):
        steps = [
            ("CreateRules", rule("line-1", "LineDetector", LINE) + rule("field-1", "FieldDetector", FIELD) +
             rule("cells-1", "CellMotionDetector", CELLS)),
            ("CreateRules", rule("a &amp; &lt;b&gt; &quot;q&quot; &apos;s&apos;", "LineDetector", LINE) +
             rule("Zählung ☃ 線", "FieldDetector", FIELD)),
            ("CreateRules", "".join(rule("many-%02d" % i, "LineDetector", LINE) for i in range(20))),
            ("CreateRules", rule("own-prefixes", "LineDetector", LINE_OWN_PREFIXES)),
            ("ModifyRules", rule("line-1", "LineDetector", LINE_OWN_PREFIXES) +
             rule("cells-1", "CellMotionDetector", CELLS.replace('"5"', '"7"'))),
            ("DeleteRules", "".join("<tan:RuleName>many-%02d</tan:RuleName>" % i for i in range(0, 20, 3))),
            ("DeleteRules", "<tan:RuleName>field-1</tan:RuleName>"),
            ("CreateRules", rule("field-1", "FieldDetector", FIELD)),
        ]
        for operation, content in steps:
            status, text = call(self.dev, operation, content)
            self.assertEqual(status, 200, "%s: %s" % (operation, text[-700:]))
        status, text = call(self.dev, "GetRules", "")
        self.assertEqual(status, 200, text)
        answer = rules_sorted(text.encode("utf-8"))
        if os.environ.get("WSD_WRITE_GOLDEN"):
            with open(GOLDEN, "wb") as f:
                f.write(answer)
        with open(GOLDEN, "rb") as f:
            self.assertEqual(answer, f.read())


if __name__ == "__main__":
    unittest.main()
