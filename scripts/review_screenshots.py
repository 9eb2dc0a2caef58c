#!/usr/bin/python3
"""Screenshots of StrativoReview's page for the README: the B-scan viewer
on the first place of the first raised flag, the en-face pane and the flags
pane, taken in headless Chromium.

    scripts/review_screenshots.py VOLUME.OCT SURFACES.xml [--bin build/bin]
        [--out docs] [--disc-radius UM] [--voxel-size X Y Z]

writes OUT/review_viewer.png, OUT/review_enface.png and OUT/review_flags.png.
The review runs with its corrections going to a temporary folder, and
nothing is drawn or saved. The README's pictures come from

    build/bin/strativo_synth --size 200 200 1024 --seed 5 --out v.OCT --truth t.xml

with surface 4 (OPL-HFL) of t.xml moved 20 voxels down over B-scans 25-40
and A-scans 140-170, outside the disc (displace() of
tests/review_page_test.py), reviewed with the default disc.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 30  # seconds the page may take to show something


def parse_arguments():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("volume")
    parser.add_argument("surfaces")
    parser.add_argument("--bin", default=os.path.join(here, os.pardir, "build", "bin"))
    parser.add_argument("--out", default=os.path.join(here, os.pardir, "docs"))
    parser.add_argument("--disc-radius")
    parser.add_argument("--voxel-size", nargs=3)
    return parser.parse_args()


def start_review(arguments, out_folder):
    command = [os.path.join(arguments.bin, "StrativoReview"), "--out", os.path.join(out_folder, "reviewed.xml")]
    if arguments.disc_radius:
        command += ["--disc-radius", arguments.disc_radius]
    if arguments.voxel_size:
        command += ["--voxel-size", *arguments.voxel_size]
    process = subprocess.Popen(command + [arguments.volume, arguments.surfaces], stdout=subprocess.PIPE, text=True)
    match = re.search(r"http://\S+", process.stdout.readline())
    if not match:
        process.kill()
        sys.exit("review_screenshots: StrativoReview printed no address")
    return process, match.group(0)


def open_browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1500,1000",
                     "--force-device-scale-factor=1", "--hide-scrollbars"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def show_first_flag(driver):
    """Opens the first raised flag and the middle one of its places: the
    viewer shows that B-scan with the place highlighted. Returns the place
    (bscan, first A-scan) or None."""
    wait = WebDriverWait(driver, WAIT)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#flags details"))
    raised = driver.find_elements(By.CSS_SELECTOR, "#flags details.raised")
    if not raised:
        return None
    raised[0].find_element(By.TAG_NAME, "summary").click()
    places = raised[0].find_elements(By.CSS_SELECTOR, ".place")
    place = places[len(places) // 2]
    bscan, first = int(place.get_attribute("data-bscan")), int(place.get_attribute("data-first"))
    place.click()
    wait.until(lambda d: d.find_element(By.ID, "bscan").get_attribute("data-bscan") == str(bscan))
    return bscan, first


def close_up(driver, bscan, ascan):
    """The B-scan filling the pane, zoomed in on the retina at the A-scan, the
    pointer on it so that the readout names the layer there."""
    Select(driver.find_element(By.ID, "stretch")).select_by_value("0")
    # The retina's middle at the A-scan: halfway between the first and last
    # surfaces, from the page's own API.
    middle, ascans, depth = driver.execute_async_script(
        """const [bscan, ascan, done] = arguments;
           const token = new URL(document.querySelector('script').src).searchParams.get('token');
           const get = (path) => fetch(path, {headers: {'X-Review-Token': token}}).then((r) => r.json());
           Promise.all([get('/api/info'), get(`/api/surfaces/${bscan}`)]).then(([info, answer]) => {
             const depths = answer.surfaces.map((s) => s.depths[ascan]).filter((z) => z !== null);
             done([(Math.min(...depths) + Math.max(...depths)) / 2, info.ascans, info.depth]);
           });""", bscan, ascan)
    canvas = driver.find_element(By.ID, "bscan")
    # Ctrl+wheel zooms at the pointer.
    driver.execute_script(
        """const [canvas, fx, fy] = arguments;
           const box = canvas.getBoundingClientRect();
           for (let i = 0; i < 3; ++i) {
             canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true,
               clientX: box.left + fx * box.width, clientY: box.top + fy * box.height}));
           }""", canvas, (ascan + 0.5) / ascans, middle / depth)
    box = driver.execute_script("const b = arguments[0].getBoundingClientRect(); return [b.width, b.height];", canvas)
    x = (ascan + 0.5) / ascans * box[0] - box[0] / 2
    y = middle / depth * box[1] - box[1] / 2
    ActionChains(driver).move_to_element_with_offset(canvas, int(x), int(y)).perform()


def take(driver, element, path):
    driver.execute_script("arguments[0].scrollIntoView()", element)
    element.screenshot(path)
    print(f"wrote {path} ({os.path.getsize(path) // 1024} KB)")


def main():
    arguments = parse_arguments()
    with tempfile.TemporaryDirectory() as out_folder:
        process, address = start_review(arguments, out_folder)
        driver = open_browser()
        try:
            driver.get(address)
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return document.documentElement.dataset.ready") == "1")
            place = show_first_flag(driver)
            if place:
                close_up(driver, *place)
            # The en-face map with its first refresh drawn.
            WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "enface-legend").text)
            os.makedirs(arguments.out, exist_ok=True)
            take(driver, driver.find_element(By.ID, "viewer"), os.path.join(arguments.out, "review_viewer.png"))
            take(driver, driver.find_element(By.ID, "enface-section"), os.path.join(arguments.out, "review_enface.png"))
            take(driver, driver.find_element(By.ID, "flags-section"), os.path.join(arguments.out, "review_flags.png"))
        finally:
            driver.quit()
            process.send_signal(signal.SIGINT)
            process.wait()


if __name__ == "__main__":
    main()
