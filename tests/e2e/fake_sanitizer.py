"""A stand-in for a sanitizer, for the harness's own test: runs the command
it is given (the daemon or a provider) as a wrapper would, passes SIGTERM
and SIGINT on, and when the command has ended writes the start of a report
such as AddressSanitizer, ThreadSanitizer or UndefinedBehaviorSanitizer
write, then exits with the given status (or the command's).

    fake_sanitizer.py REPORT STATUS COMMAND...   (REPORT: asan, tsan, ubsan
                                                  or none; STATUS: -1 for
                                                  the command's own)"""

import signal
import subprocess
import sys

REPORTS = {
    "none": "",
    "asan": "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n",
    "tsan": "WARNING: ThreadSanitizer: data race (pid=4242)\n",
    "ubsan": "rules/rule_set.cc:42:7: runtime error: signed integer overflow\n",
}

report, status, command = REPORTS[sys.argv[1]], int(sys.argv[2]), sys.argv[3:]
proc = subprocess.Popen(command)
for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda number, frame: proc.send_signal(number))
code = proc.wait()
sys.stderr.write(report)
sys.stderr.flush()
sys.exit(code if status < 0 else status)
