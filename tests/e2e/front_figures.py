"""Figures of the HTTP front end, for the record (not a test: it asserts
nothing and CI does not run it). Starts the daemon of a build (default
$WSD_BUILD_DIR or build/) with the sample provider and prints:

- VmRSS idle, and per idle connection with N connections held open;
- GetServiceCapabilities (wsd-loadgen, 1 connection) p50/p99 while N idle
  connections are held, and while S connections are stalled in mid-body;
- throughput of GetServiceCapabilities at 1 and 16 connections;
- VmRSS at the peak of a burst of eleven 1 MB CreateRules and after it.

  /usr/bin/python3 tests/e2e/front_figures.py [--build DIR] [--idle 1000] [--stalled 200]
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_http import Reader, post  # noqa: E402


def loadgen(build, port, connections, seconds, timeout):
    req = os.path.join(harness.REPO, "bench", "requests", "capabilities.xml")
    cmd = [os.path.join(build, "bench", "wsd-loadgen"), "--port", str(port), "--connections", str(connections),
           "--duration", str(seconds), "--request", req, "--expect", "ok:RuleSupport"]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return None
    return dict(kv.split("=", 1) for kv in out.split() if "=" in kv)


def show(label, f):
    if f is None:
        print("%-44s not served within the bound" % label)
    else:
        print("%-44s req/s %8s  p50 %6s us  p99 %7s us  max %8s us  errors %s" % (
            label, f.get("requests_per_s"), f.get("p50_us"), f.get("p99_us"), f.get("max_us"), f.get("errors")))


def big_create_rules(i):
    items = "".join('<tt:SimpleItem Name="p%d" Value="%s"/>' % (n, "v" * 40) for n in range(12000))
    body = ('<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>'
            '<tan:Rule Name="burst%d" Type="tt:LineDetector"><tt:Parameters>%s</tt:Parameters></tan:Rule>'
            '</tan:CreateRules>' % (i, items))
    return harness.envelope(body, user="admin", password="admin").encode()


def send_raw(port, data, timeout=60):
    """Posts one request and reads its answer (or until the daemon closes)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(post(data))
            Reader(s).answer()
    except (OSError, EOFError):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=harness.BUILD)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--stalled", type=int, default=200)
    ap.add_argument("--bound", type=float, default=40, help="seconds a measurement may wait for service")
    a = ap.parse_args()
    harness.BUILD = os.path.abspath(a.build)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, a.idle + a.stalled + 512)), hard))
    print("build %s, %d CPUs, machine shared with other work" % (harness.BUILD, os.cpu_count()))
    with harness.Device(wsd_settings={"max_connections": a.idle + a.stalled + 100,
                                      "max_connections_per_address": a.idle + a.stalled + 100}) as dev:
        pid = dev.wsd.proc.pid
        time.sleep(0.5)
        idle_rss = harness.rss_kib(pid)
        print("VmRSS idle: %.1f MiB" % (idle_rss / 1024))
        show("capabilities, 1 connection", loadgen(a.build, dev.port, 1, 3, a.bound))
        show("capabilities, 16 connections", loadgen(a.build, dev.port, 16, 3, a.bound))
        base_rss = harness.rss_kib(pid)

        socks = []
        for _ in range(a.idle):
            socks.append(socket.create_connection(("127.0.0.1", dev.port)))
        time.sleep(1)
        held_rss = harness.rss_kib(pid)
        print("VmRSS with %d idle connections: %.1f MiB: %.1f KiB per connection" % (
            a.idle, held_rss / 1024, (held_rss - base_rss) / a.idle))
        show("capabilities, 1 conn, %d idle held" % a.idle, loadgen(a.build, dev.port, 1, 3, a.bound))
        for s in socks:
            s.close()
        socks = []
        time.sleep(1)

        head = ("POST /onvif/services HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                "Content-Length: 2000\r\n\r\n<env:Envelope").encode()
        for _ in range(a.stalled):
            s = socket.create_connection(("127.0.0.1", dev.port))
            s.sendall(head)
            socks.append(s)
        time.sleep(1)
        show("capabilities, 1 conn, %d stalled mid-body" % a.stalled, loadgen(a.build, dev.port, 1, 3, a.bound))
        for s in socks:
            s.close()
        time.sleep(1)

        before = harness.rss_kib(pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], harness.rss_kib(pid))
                time.sleep(0.02)
        sampler = threading.Thread(target=sample)
        sampler.start()
        bodies = [big_create_rules(i) for i in range(11)]
        threads = [threading.Thread(target=send_raw, args=(dev.port, b)) for b in bodies]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        done.set()
        sampler.join()
        time.sleep(3)
        after = harness.rss_kib(pid)
        print("burst of 11 x %.1f MB CreateRules in %.1f s: VmRSS before %.1f MiB, peak %.1f MiB, 3 s after "
              "%.1f MiB (bound 2 x idle + 8 MiB = %.1f MiB)" % (
                  len(bodies[0]) / 1e6, took, before / 1024, peak[0] / 1024, after / 1024,
                  (2 * idle_rss + 8192) / 1024))


if __name__ == "__main__":
    main()
