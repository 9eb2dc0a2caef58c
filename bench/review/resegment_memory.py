#!/usr/bin/python3
"""StrativoReview's memory around one re-segmentation, beside a Strativo
run's peak on the same volume.

Usage: /usr/bin/python3 bench/review/resegment_memory.py VOLUME.OCT SURFACES.xml [BSCAN | every:N]
Environment:
  BUILD_DIR  build folder holding bin/ (default: <repo>/build)

The review saves nothing (its output goes to a temporary folder). B-scan
BSCAN (default: the middle one) is confirmed, which pins every surface
there, or with every:N every Nth B-scan from N/2 on (key B-scans), and the
re-segmentation runs. Prints the server's resident memory
(VmRSS) with the volume read and the checks made, its peak (VmHWM) over
the run, and its resident memory after it; then Strativo's own peak on
the volume (its "Memory:" line), for the comparison the review must meet.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
BIN = os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")), "bin")


def memory(pid):
    status = open(f"/proc/{pid}/status").read()
    return {key: int(re.search(key + r":\s+(\d+)", status).group(1)) / 1024 for key in ("VmRSS", "VmHWM")}


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    volume, surfaces = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        review = subprocess.Popen([os.path.join(BIN, "StrativoReview"), "--out", os.path.join(folder, "r.xml"),
                                   volume, surfaces], stdout=subprocess.PIPE, text=True)
        try:
            address, token = re.search(r"(http://127\.0\.0\.1:\d+)/\?token=(\w+)", review.stdout.readline()).groups()

            def call(path, body=None):
                request = urllib.request.Request(address + path,
                                                 data=None if body is None else json.dumps(body).encode(),
                                                 headers={"X-Review-Token": token})
                with urllib.request.urlopen(request) as answer:
                    return json.loads(answer.read())

            info = call("/api/info")
            call("/api/flags")  # waits for the samples
            idle = memory(review.pid)
            which = sys.argv[3] if len(sys.argv) == 4 else str(info["bscans"] // 2)
            if which.startswith("every:"):
                every = int(which[len("every:"):])
                bscans = range(every // 2, info["bscans"], every)
            else:
                bscans = [int(which)]
            for bscan in bscans:
                call("/api/confirm", {"bscan": bscan, "confirmed": True})
            call("/api/resegment", {})
            while (run := call("/api/state")["resegment"])["state"] == "running":
                time.sleep(0.2)
            call("/api/flags")
            after = memory(review.pid)
        finally:
            review.terminate()
            review.wait()
    print(f"review idle       {idle['VmRSS']:8.0f} MB resident")
    print(f"review peak       {after['VmHWM']:8.0f} MB (VmHWM, over the run)")
    print(f"review after      {after['VmRSS']:8.0f} MB resident")
    print(f"re-segmentation   {run['state']}, {run['seconds']:.1f} s, {run['changed']} columns changed, "
          f"steps {run['steps']}")
    with tempfile.TemporaryDirectory() as folder:
        output = subprocess.run([os.path.join(BIN, "Strativo"), volume, os.path.join(folder, "s.xml")],
                                check=True, capture_output=True, text=True).stdout
    print(f"Strativo peak     {re.search(r'Memory: ([0-9.]+) GB', output).group(1)} GB")


if __name__ == "__main__":
    main()
