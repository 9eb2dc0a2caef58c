#!/usr/bin/python3
"""Times StrativoReview in headless Chromium on one volume and its surfaces.

Usage: /usr/bin/python3 bench/review/review_fullsize.py VOLUME.OCT SURFACES.xml [MOVES]
  (bench/fullrun/run_fullsize.sh makes a full-size volume and its surfaces.)
Environment:
  BUILD_DIR  build folder holding bin/ (default: <repo>/build)

The document is copied into a temporary folder first, so that the save
writes there and not beside the input. Chromium is started before the
program, so that its own start-up is not counted. Prints:
  usable      seconds from starting StrativoReview to the first B-scan drawn
              (the page sets data-ready on its root element)
  move        milliseconds from each arrow key to the next B-scan drawn, as
              the page measures them (performance.now), over MOVES moves
              (default 100): median, 95th percentile, largest; and the same
              seen from the driver, which adds its own round trips
  save        milliseconds of the save request as the page sees it, and the
              server's own figure
  memory      the server's peak resident memory (VmHWM) at the end
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def start_browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1600,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wait_for_bscan(driver, bscan, timeout=10):
    WebDriverWait(driver, timeout, poll_frequency=0.002).until(
        lambda d: d.find_element(By.ID, "bscan").get_attribute("data-bscan") == str(bscan))


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.split("\n\n")[0] + "\n" + __doc__.split("\n")[2], file=sys.stderr)
        return 2
    volume, surfaces = sys.argv[1], sys.argv[2]
    moves = int(sys.argv[3]) if len(sys.argv) == 4 else 100
    review = os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")), "bin", "StrativoReview")
    folder = tempfile.mkdtemp(prefix="review_bench_")
    document = os.path.join(folder, os.path.basename(surfaces))
    shutil.copyfile(surfaces, document)
    driver = start_browser()
    command = [review, volume, document]
    print("command:", " ".join(command))
    started = time.monotonic()
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        address = line.strip().split(" at ", 1)[1]
        driver.get(address)
        WebDriverWait(driver, 60, poll_frequency=0.005).until(
            lambda d: d.execute_script("return document.documentElement.dataset.ready") == "1")
        usable = time.monotonic() - started
        print(f"usable      {usable:.2f} s after the start")

        first = int(driver.find_element(By.ID, "bscan").get_attribute("data-bscan"))
        earlier = driver.execute_script("return window.reviewTimings.moves.length")
        count = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const token = new URL(location.href).searchParams.get('token');
            fetch('/api/info', {headers: {'X-Review-Token': token}}).then((r) => r.json()).then((i) => done(i.bscans));""")
        step = 1 if first + moves < count else -1
        body = driver.find_element(By.TAG_NAME, "body")
        seen = []
        for k in range(1, moves + 1):
            t = time.monotonic()
            body.send_keys(Keys.ARROW_RIGHT if step > 0 else Keys.ARROW_LEFT)
            wait_for_bscan(driver, first + step * k)
            seen.append(1000 * (time.monotonic() - t))
        timings = driver.execute_script("return window.reviewTimings.moves")[earlier:]
        print(f"move        page: median {statistics.median(timings):.1f} ms, p95 {percentile(timings, 0.95):.1f} ms,"
              f" largest {max(timings):.1f} ms over {len(timings)} moves")
        print(f"            driver: median {statistics.median(seen):.1f} ms, p95 {percentile(seen, 0.95):.1f} ms")

        save = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const token = new URL(location.href).searchParams.get('token');
            const t = performance.now();
            fetch('/api/save', {method: 'POST', headers: {'X-Review-Token': token}, body: '{}'})
              .then((r) => r.json()).then((state) => done([performance.now() - t, state.lastSave.ms]))
              .catch((e) => done([-1, String(e)]));""")
        print(f"save        {save[0]:.0f} ms as the page sees it ({save[1]:.0f} ms in the server)")
        print(f"memory      {peak_memory_mb(server.pid):.0f} MB peak resident (VmHWM)")
    finally:
        driver.quit()
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
