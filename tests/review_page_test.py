"""StrativoReview's page in headless Chromium, driven as a reviewer drives
it, on a generated volume whose document has one surface (OPL-HFL) pushed
20 voxels down over a patch of B-scans and A-scans: a jump the report
flags.

    STRATIVO_BIN=build/bin pytest-3 tests/review_page_test.py

- follow the flag to the patch, draw the surface on the patch's first and
  last B-scans, interpolate between them, save: the saved document holds
  what was drawn and interpolated and every other byte as it was, the edit
  log and the review table record it, and the report no longer flags it;
- undo and redo give back the exact depths; a stroke across a neighbour is
  clamped to it;
- a version-4 document is saved as version 4, and the report reads it;
- after a choice in a menu, and after a click on the B-scan, the arrow
  keys and digits reach the viewer, not the menu;
- a stroke that stops on a neighbour says where, and drawn again with the
  surfaces below following, moves them too;
- a flag's place opens zoomed on the retina, its A-scans in view, the
  longest runs listed first; the header names the volume and keeps Save
  and Report again in view;
- a second tab that undoes the first tab's stroke: the first is told, and
  shows and saves the review as it stands;
- on Strativo's own document with its outer band pushed too deep, the band
  drawn back on two B-scans and re-segmented (button, then key) is right on
  the B-scans between and around them; undo restores the exact depths and
  the log's entry replays; without a correction it says there is nothing
  to steer by.
"""

import csv
import json
import os
import re
import signal
import subprocess
import sys

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from headless_chromium import start_chromium

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("STRATIVO_BIN", os.path.join(HERE, os.pardir, "build", "bin"))

ASCANS, BSCANS, DEPTH = 128, 64, 512
SURFACE = 3  # OPL-HFL: 31 voxels or more above the next surface, so 20 down keeps the order
SURFACE_NAME = "OPL-HFL"
SHIFT = 20
PATCH_BSCANS = range(20, 29)
PATCH_ASCANS = range(80, 111)
DISC = ["--disc-radius", "30"]  # a disc that fits a 128 x 64 grid
WAIT = 15  # seconds a page may take to answer, at most


def program(name):
    return os.path.join(BIN, name)


# ---------------------------------------------------------------- documents

def depth_elements(text):
    """Every depth element of a surfaces document (version 3's <z>, version
    4's <y> in each <bscan>), in file order, as (surface, bscan, ascan) ->
    (start, end, value) of the element's text."""
    found = {}
    surfaces = [m.span() for m in re.finditer(r"<surface>.*?</surface>", text, re.S)]
    for s, (s_start, s_end) in enumerate(surfaces):
        bscans = re.finditer(r"<bscan>(.*?)</bscan>", text[s_start:s_end], re.S)
        for y, bscan in enumerate(bscans):
            offset = s_start + bscan.start(1)
            for x, depth in enumerate(re.finditer(r"<([yz])>(-?\d+)</\1>", bscan.group(1))):
                found[(s, y, x)] = (offset + depth.start(2), offset + depth.end(2), int(depth.group(2)))
    return found


def depths(text):
    return {key: value for key, (_, _, value) in depth_elements(text).items()}


def text_outside_depths(text):
    """The document with every depth's text taken out: what a correction
    must leave byte for byte."""
    pieces, last = [], 0
    for start, end, _ in sorted(depth_elements(text).values()):
        pieces.append(text[last:start])
        last = end
    pieces.append(text[last:])
    return "\x00".join(pieces)


def displace(text, surface, bscans, ascans, shift):
    """The document with one surface moved `shift` voxels down on a patch."""
    elements = depth_elements(text)
    out, last = [], 0
    for (s, y, x), (start, end, value) in sorted(elements.items(), key=lambda item: item[1][0]):
        if s == surface and y in bscans and x in ascans and value >= 0:
            out += [text[last:start], str(value + shift)]
            last = end
    return "".join(out) + text[last:]


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return str(path)


def raised_flags(document, folder):
    subprocess.run([program("StrativoReport"), *DISC, str(document), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "qc.csv")) as f:
        return {row["check"] for row in csv.DictReader(f) if row["flagged"] == "yes"}


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    """The volume, its true surfaces and the displaced document, checked to
    raise the jump flag of the displaced surface."""
    folder = tmp_path_factory.mktemp("scan")
    volume, truth = folder / "v.OCT", folder / "truth.xml"
    subprocess.run([program("strativo_synth"), "--size", str(ASCANS), str(BSCANS), str(DEPTH), "--seed", "3",
                    "--out", str(volume), "--truth", str(truth)], check=True, stdout=subprocess.DEVNULL)
    document = write(folder / "displaced.xml", displace(read(truth), SURFACE, PATCH_BSCANS, PATCH_ASCANS, SHIFT))
    assert "jumps: " + SURFACE_NAME in raised_flags(document, folder / "report")
    return {"volume": str(volume), "truth": depths(read(truth)), "document": document}


# ---------------------------------------------------------------- the browser

@pytest.fixture(scope="module")
def browser():
    driver = start_chromium()
    yield driver
    driver.quit()


class Review:
    """One StrativoReview run and the page open on it."""

    def __init__(self, driver, volume, document, out):
        self.driver = driver
        self.out = str(out)
        self.process = subprocess.Popen([program("StrativoReview"), *DISC, "--out", self.out, volume, document],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"(http://127\.0\.0\.1:\d+/\?token=(\w+))", line)
        assert match, f"no address in {line!r}"
        self.address, self.token = match.groups()
        driver.get(self.address)
        self.wait_for(lambda d: d.execute_script("return document.documentElement.dataset.ready") == "1")
        self.canvas = driver.find_element(By.ID, "bscan")

    def wait_for(self, condition, what="the page"):
        try:
            return WebDriverWait(self.driver, WAIT).until(condition)
        except TimeoutException:
            pytest.fail(f"waiting for {what}: {self.driver.find_element(By.ID, 'message').text}")

    def stop(self):
        """Ends the server as Ctrl-C does (once); its exit status."""
        if self.process.returncode is None:
            self.driver.get("about:blank")
            self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=WAIT)

    def api(self, path, body=None):
        """A request made from the page, with the page's token."""
        return self.driver.execute_async_script(
            """const [path, body, token, done] = arguments;
               const init = {headers: {'X-Review-Token': token}};
               if (body !== null) Object.assign(init, {method: 'POST', body: JSON.stringify(body)});
               fetch(path, init).then((r) => r.json()).then(done, (e) => done(String(e)));""",
            path, body, self.token)

    def surface_depths(self, bscan):
        return [s["depths"] for s in self.api(f"/api/surfaces/{bscan}")["surfaces"]]

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def shown(self):
        return self.canvas.get_attribute("data-bscan")

    def open_bscan(self, bscan):
        box = self.driver.find_element(By.ID, "bscan-number")
        self.driver.execute_script("arguments[0].value = arguments[1];"
                                   "arguments[0].dispatchEvent(new Event('change'));", box, str(bscan))
        self.wait_for(lambda d: self.shown() == str(bscan), f"B-scan {bscan}")

    def viewport_point(self, ascan, depth):
        """Where voxel (ascan, depth) lies in the window, at zoom 1."""
        box = self.driver.execute_script("const b = arguments[0].getBoundingClientRect();"
                                         "return [b.left, b.top, b.width, b.height];", self.canvas)
        left, top, width, height = box
        return left + (ascan + 0.5) * width / ASCANS, top + (depth + 0.5) * height / DEPTH

    def answers(self):
        return int(self.driver.execute_script("return document.documentElement.dataset.answers || '0'"))

    def changing(self, act, what):
        """Does `act` and waits until the server has answered the change it
        makes."""
        before = self.answers()
        act()
        self.wait_for(lambda d: self.answers() > before, what)
        message = self.driver.find_element(By.ID, "message").text
        assert message == "", message

    def draw(self, points):
        """Presses, drags through (ascan, depth) points and releases, in draw
        mode, and waits for the server's answer."""
        if not self.driver.find_element(By.ID, "draw-mode").is_selected():
            self.click("draw-mode")
        self.changing(lambda: self.draw_only(points), "the drawn surface")

    def draw_only(self, points):
        """Presses, drags through (ascan, depth) points and releases."""
        actions = ActionBuilder(self.driver, duration=0)
        mouse = actions.pointer_action
        mouse.move_to_location(*self.viewport_point(*points[0]))
        mouse.pointer_down()
        for point in points[1:]:
            mouse.move_to_location(*self.viewport_point(*point))
        mouse.pointer_up()
        actions.perform()

    def keys(self, *keys, control=False):
        """Keys pressed on the page (not in a field), Ctrl held if asked."""
        chain = ActionChains(self.driver)
        if control:
            chain.key_down(Keys.CONTROL)
        chain.send_keys(*keys)
        if control:
            chain.key_up(Keys.CONTROL)
        chain.perform()


@pytest.fixture
def review_of(browser, tmp_path):
    reviews = []

    def start(volume, document, out_name="reviewed.xml"):
        reviews.append(Review(browser, volume, document, tmp_path / out_name))
        return reviews[-1]

    yield start
    for review in reviews:
        assert review.stop() == 0
# ---------------------------------------------------------------- the tests

def round_half_away(value):
    return int(value + 0.5) if value >= 0 else -int(-value + 0.5)


def follow_flag(review, check):
    """Opens the flag's first place from the flags pane; its B-scan."""
    flag = review.wait_for(lambda d: d.find_element(By.CSS_SELECTOR, f'#flags details[data-check="{check}"]'), check)
    assert "raised" in flag.get_attribute("class")
    flag.find_element(By.TAG_NAME, "summary").click()
    place = flag.find_element(By.CSS_SELECTOR, ".place")
    bscan = place.get_attribute("data-bscan")
    place.click()
    review.wait_for(lambda d: review.shown() == bscan, f"B-scan {bscan} of {check}")
    return int(bscan)


def save(review):
    review.changing(lambda: review.keys("s", control=True), "the save")
    review.wait_for(lambda d: review.out in d.find_element(By.ID, "save-status").text, "the save's report")
    return read(review.out)


def changed_columns(before, after):
    return {key for key in before if before[key] != after[key]}


def test_a_flagged_patch_is_drawn_interpolated_saved_and_no_longer_flagged(scan, review_of, tmp_path):
    review = review_of(scan["volume"], scan["document"])
    # A jump counts both columns of the pair, so the B-scans beside the patch too.
    assert PATCH_BSCANS[0] - 1 <= follow_flag(review, "jumps: " + SURFACE_NAME) <= PATCH_BSCANS[-1] + 1
    review.keys("0")  # the place opened zoomed in; the strokes below are placed on the whole B-scan
    review.keys(str(SURFACE + 1))
    assert review.driver.find_element(By.ID, "surface").get_attribute("value") == str(SURFACE)

    # The patch's first and last B-scans drawn where the truth lies, a point
    # every third A-scan (the page fills the columns between), the second
    # from right to left.
    first, last = PATCH_BSCANS[0], PATCH_BSCANS[-1]
    columns = list(range(PATCH_ASCANS[0] - 4, PATCH_ASCANS[-1] + 5, 3))
    truth = scan["truth"]
    for bscan, order in ((first, columns), (last, columns[::-1])):
        review.open_bscan(bscan)
        review.draw([(x, truth[(SURFACE, bscan, x)]) for x in order])
    span = (columns[0], columns[-1])
    fields = [review.driver.find_element(By.ID, f"interp-{name}").get_attribute("value")
              for name in ("from", "to", "first", "last")]
    assert fields == [str(first), str(last), str(span[0]), str(span[1])]
    review.changing(lambda: review.click("interpolate"), "the interpolation")
    review.changing(lambda: review.click("grade-pass"), "the grade")
    review.driver.find_element(By.ID, "volume-note").send_keys("OPL-HFL redrawn")
    saved = save(review)  # sends the note still waiting first

    original = read(scan["document"])
    assert text_outside_depths(saved) == text_outside_depths(original)
    before, after = depths(original), depths(saved)
    changed = changed_columns(before, after)
    assert changed and all(s == SURFACE and first <= y <= last and span[0] <= x <= span[1] for s, y, x in changed)
    for bscan in (first, last):
        for x in columns:  # where the pointer went down: the truth, to the voxel the pointer could hit
            assert abs(after[(SURFACE, bscan, x)] - truth[(SURFACE, bscan, x)]) <= 1, (bscan, x)
    for y in range(first + 1, last):
        for x in range(span[0], span[1] + 1):
            top, bottom = after[(SURFACE, first, x)], after[(SURFACE, last, x)]
            expected = round_half_away(top + (bottom - top) * (y - first) / (last - first))
            expected = min(max(expected, after[(SURFACE - 1, y, x)]), after[(SURFACE + 1, y, x)])
            assert after[(SURFACE, y, x)] == expected, (y, x)

    check_edit_log(review.out, before, after,
                   [("draw", first), ("draw", last)] + [("interpolate", y) for y in range(first + 1, last)])
    table = {row["surface"]: row for row in review_table(review.out)}
    assert {name: int(row["edited_columns"]) for name, row in table.items() if int(row["edited_columns"])} == \
        {SURFACE_NAME: len(changed)}
    assert (table[SURFACE_NAME]["grade"], table[SURFACE_NAME]["note"]) == ("pass", "OPL-HFL redrawn")
    assert "jumps: " + SURFACE_NAME not in raised_flags(review.out, tmp_path / "report")

    # Reopened, the saved review goes on where it was left.
    assert review.stop() == 0
    again = review_of(scan["volume"], review.out, out_name="reviewed.xml")
    assert again.driver.find_element(By.ID, "grade-pass").is_selected()
    assert again.driver.find_element(By.ID, "volume-note").get_attribute("value") == "OPL-HFL redrawn"


def test_undo_and_redo_restore_exact_depths_and_a_stroke_is_clamped_at_a_neighbour(scan, review_of):
    review = review_of(scan["volume"], scan["document"])
    bscan, columns = 40, range(30, 51)
    review.open_bscan(bscan)
    review.keys(str(SURFACE + 1))
    truth = scan["truth"]
    before = review.surface_depths(bscan)
    review.draw([(x, truth[(SURFACE, bscan, x)] + 6) for x in columns])
    drawn = review.surface_depths(bscan)
    assert drawn != before

    for keys, shift, expected in ((("z",), False, before), (("y",), False, drawn), (("z",), False, before),
                                  (("Z",), True, drawn)):
        def press():
            if shift:
                ActionChains(review.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("z") \
                    .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
            else:
                review.keys(*keys, control=True)
        review.changing(press, "undo or redo")
        assert review.surface_depths(bscan) == expected

    # Dragged ten voxels below the next surface: it stops on that surface,
    # which stays where it was.
    below = range(60, 71)
    answered = review.answers()
    review.draw_only([(x, truth[(SURFACE + 1, bscan, x)] + 10) for x in below])
    review.wait_for(lambda d: review.answers() > answered, "the clamped stroke")
    clamped = review.surface_depths(bscan)
    for x in below:
        assert clamped[SURFACE][x] == clamped[SURFACE + 1][x] == drawn[SURFACE + 1][x], x


def test_a_version_4_document_is_saved_as_version_4(scan, review_of, tmp_path):
    upgraded = str(tmp_path / "upgraded.xml")
    subprocess.run([program("StrativoUp"), scan["document"], upgraded], check=True, stdout=subprocess.DEVNULL)
    review = review_of(scan["volume"], upgraded)
    bscan = PATCH_BSCANS[4]
    review.open_bscan(bscan)
    review.keys(str(SURFACE + 1))
    truth = scan["truth"]
    review.draw([(x, truth[(SURFACE, bscan, x)]) for x in PATCH_ASCANS])
    saved = save(review)
    assert "<version>4.0.0</version>" in saved
    assert text_outside_depths(saved) == text_outside_depths(read(upgraded))
    changed = changed_columns(depths(read(upgraded)), depths(saved))
    assert changed and {y for _, y, _ in changed} == {bscan}
    raised_flags(review.out, tmp_path / "report")  # reads it (exit status 0)


def edit_log(out):
    with open(re.sub(r"\.xml$", "", out) + ".edits.jsonl") as f:
        return [json.loads(line) for line in f]


def check_edit_log(out, before, after, kinds):
    """The log, replayed on the document as it was, gives the saved depths;
    its lines are the corrections in order, one per B-scan changed."""
    lines = edit_log(out)
    assert [(line["kind"], line["bscan"]) for line in lines] == kinds
    replayed = dict(before)
    for line in lines:
        assert line["surfaceIndex"] == SURFACE and line["surface"] == SURFACE_NAME
        for x, old, new in zip(line["ascans"], line["before"], line["after"]):
            key = (SURFACE, line["bscan"], x)
            assert replayed[key] == old, key
            replayed[key] = new
    assert replayed == after


def review_table(out):
    with open(re.sub(r"\.xml$", "", out) + ".review.csv") as f:
        return list(csv.DictReader(f))


def test_a_tab_whose_review_another_tab_changed_is_told_and_shows_the_review_as_it_stands(scan, review_of, tmp_path):
    review = review_of(scan["volume"], scan["document"])
    driver = review.driver
    first = driver.current_window_handle
    bscan, columns = 40, range(30, 51)
    review.open_bscan(bscan)
    review.keys(str(SURFACE + 1))
    before = review.surface_depths(bscan)
    review.draw([(x, scan["truth"][(SURFACE, bscan, x)] + 6) for x in columns])
    assert driver.find_element(By.ID, "undo").is_enabled()

    driver.switch_to.new_window("tab")
    second = driver.current_window_handle
    driver.get(review.address)
    review.wait_for(lambda d: d.execute_script("return document.documentElement.dataset.ready") == "1",
                    "the second tab")
    review.changing(lambda: review.keys("z", control=True), "the second tab's undo")
    assert review.surface_depths(bscan) == before

    driver.switch_to.window(first)
    notice = review.wait_for(lambda d: d.find_element(By.ID, "notice") if d.find_element(By.ID, "notice").is_displayed()
                             else None, "the notice that another tab changed the review")
    assert "Another page changed this review" in notice.text
    review.wait_for(lambda d: not d.find_element(By.ID, "undo").is_enabled(), "Undo to follow the review")
    assert driver.find_element(By.ID, "redo").is_enabled()
    driver.save_screenshot(str(tmp_path / "stale_tab.png"))
    if os.environ.get("REVIEW_SCREENSHOT_DIR"):
        driver.save_screenshot(os.path.join(os.environ["REVIEW_SCREENSHOT_DIR"], "stale_tab.png"))

    saved = depths(save(review))
    for x in columns:
        assert saved[(SURFACE, bscan, x)] == before[SURFACE][x], x
    driver.switch_to.window(second)
    driver.close()
    driver.switch_to.window(first)


def test_the_flags_pane_opens_with_the_command_that_segments_again_with_the_adaptive_band(scan, review_of):
    review = review_of(scan["volume"], scan["document"])
    driver = review.driver

    def advice_shown(d):
        advice = d.find_element(By.ID, "flags-advice")
        return advice if advice.is_displayed() else None
    advice = review.wait_for(advice_shown, "the advice above the flags")
    # No run record says the adaptive band made the document: the command
    # that segments it again, above the list of checks.
    assert advice.get_attribute("data-kind") == "adaptive"
    assert driver.execute_script("return arguments[0].nextElementSibling.id", advice) == "flags"
    assert "adaptive outer band" in advice.text
    command = advice.find_element(By.TAG_NAME, "code")
    expected = f"Strativo --outer-band adaptive '{os.path.abspath(scan['volume'])}' " \
               f"'{os.path.abspath(scan['document'])}'"
    assert command.text == expected
    selection = "return window.getSelection().toString()"

    # A click selects the whole command, as does reaching it with Tab from
    # the control before the flags pane (the en-face pane's layer).
    command.click()
    assert driver.execute_script(selection) == expected
    driver.execute_script("window.getSelection().removeAllRanges(); document.getElementById('enface-layer').focus()")
    for _ in range(10):
        if driver.switch_to.active_element == command:
            break
        ActionChains(driver).send_keys(Keys.TAB).perform()
    assert driver.switch_to.active_element == command, "Tab never reached the command"
    assert driver.execute_script(selection) == expected


def test_keys_reach_the_viewer_after_a_menu_and_after_a_click_on_the_bscan(scan, review_of):
    review = review_of(scan["volume"], scan["document"])
    driver = review.driver
    surface, stretch = Select(driver.find_element(By.ID, "surface")), Select(driver.find_element(By.ID, "stretch"))
    review.open_bscan(30)

    # A choice in either menu, then keys: the B-scan moves, the menus keep
    # their choice, a digit chooses the surface.
    for menu, value, key, bscan in ((surface, str(SURFACE), Keys.ARROW_RIGHT, "31"),
                                    (stretch, "2", Keys.ARROW_LEFT, "30")):
        menu.select_by_value(value)
        review.keys(key)
        review.wait_for(lambda d: review.shown() == bscan, f"B-scan {bscan} after the menu")
        assert menu.first_selected_option.get_attribute("value") == value
    review.keys("5")
    assert surface.first_selected_option.get_attribute("value") == "4"

    # The focus left in a menu (or a field), then a click on the B-scan: the
    # keys go to the viewer again.
    for held in ("surface", "interp-from"):
        driver.execute_script("document.getElementById(arguments[0]).focus()", held)
        ActionChains(driver).move_to_element(review.canvas).click().perform()
        review.keys(Keys.ARROW_RIGHT)
        review.wait_for(lambda d: review.shown() == "31", f"B-scan 31 after a click, from {held}")
        review.keys(str(SURFACE + 1))
        assert surface.first_selected_option.get_attribute("value") == str(SURFACE)
        assert driver.find_element(By.ID, "interp-from").get_attribute("value") == ""
        review.keys(Keys.ARROW_LEFT)
        review.wait_for(lambda d: review.shown() == "30", "B-scan 30")
        review.keys("5")
        assert surface.first_selected_option.get_attribute("value") == "4"


def test_a_stroke_stopped_on_a_neighbour_says_where_and_the_surfaces_below_can_follow(scan, review_of, tmp_path):
    review = review_of(scan["volume"], scan["document"])
    driver = review.driver
    bscan, columns = 40, range(60, 71)
    review.open_bscan(bscan)
    review.keys(str(SURFACE + 1))
    truth = scan["truth"]
    before = review.surface_depths(bscan)
    points = [(x, truth[(SURFACE + 1, bscan, x)] + 10) for x in columns]
    if not driver.find_element(By.ID, "draw-mode").is_selected():
        review.click("draw-mode")
    answered = review.answers()
    review.draw_only(points)
    review.wait_for(lambda d: review.answers() > answered, "the clamped stroke")
    message = driver.find_element(By.ID, "message").text
    below = review.api("/api/info")["surfaces"][SURFACE + 1]
    assert f"Stopped on {below} at A-scans {columns[0]}-{columns[-1]} of B-scan {bscan}" in message, message
    assert "surfaces below follow" in message
    shot(review, tmp_path, "review_clamped_stroke.png")

    # Again with the surfaces below following (F): they keep their distances.
    review.changing(lambda: review.keys("z", control=True), "the undo")
    review.keys("f")
    assert driver.find_element(By.ID, "follow").is_selected()
    review.draw(points)
    after = review.surface_depths(bscan)
    for x in columns:
        moved = after[SURFACE][x] - before[SURFACE][x]
        assert abs(after[SURFACE][x] - points[x - columns[0]][1]) <= 1, x  # the voxel the pointer could hit
        for s in range(SURFACE + 1, len(after)):
            if before[s][x] is not None:
                assert after[s][x] == min(DEPTH - 1, before[s][x] + moved), (s, x)
        for s in range(SURFACE):
            assert after[s][x] == before[s][x], (s, x)
    assert driver.find_element(By.ID, "message").text == ""


def shot(review, tmp_path, name):
    """A screenshot of the page, kept in REVIEW_SCREENSHOT_DIR when set."""
    review.driver.save_screenshot(str(tmp_path / name))
    if os.environ.get("REVIEW_SCREENSHOT_DIR"):
        review.driver.save_screenshot(os.path.join(os.environ["REVIEW_SCREENSHOT_DIR"], name))


def test_a_flags_place_opens_zoomed_on_the_retina_and_the_header_keeps_the_actions(scan, review_of, tmp_path):
    review = review_of(scan["volume"], scan["document"])
    driver = review.driver
    driver.set_window_size(1000, 700)
    assert driver.find_element(By.ID, "volume-name").text == "v.OCT"
    assert driver.find_element(By.ID, "document-name").text == "surfaces displaced.xml"
    height, width = driver.execute_script("return [window.innerHeight, window.innerWidth]")
    for action in ("save", "report"):
        box = driver.execute_script("const b = document.getElementById(arguments[0]).getBoundingClientRect();"
                                    "return [b.right, b.bottom];", action)
        assert box[0] <= width and box[1] <= height, action

    check = "jumps: " + SURFACE_NAME
    flag = review.wait_for(lambda d: d.find_element(By.CSS_SELECTOR, f'#flags details[data-check="{check}"]'), check)
    flag.find_element(By.TAG_NAME, "summary").click()
    places = flag.find_elements(By.CSS_SELECTOR, ".place")
    runs = [int(p.get_attribute("data-last")) - int(p.get_attribute("data-first")) + 1 for p in places]
    assert runs == sorted(runs, reverse=True)
    place = places[-1]
    bscan, first, last = (int(place.get_attribute(f"data-{k}")) for k in ("bscan", "first", "last"))
    place.click()
    review.wait_for(lambda d: review.shown() == str(bscan) and
                    float(review.canvas.get_attribute("data-view").split()[3]) < DEPTH - 1, "the zoomed place")
    left, right, top, bottom = map(float, review.canvas.get_attribute("data-view").split())
    assert left <= first and last + 1 <= right
    assert driver.find_element(By.ID, "stretch").get_attribute("value") == "0"
    retina = [d for surface in review.surface_depths(bscan) for d in surface[first:last + 1] if d is not None]
    assert top <= min(retina) and max(retina) <= bottom
    # Zoomed on the retina: the depths in view little more than its own.
    assert bottom - top < min(DEPTH - 1, 1.7 * (max(retina) - min(retina)) + 20)
    shot(review, tmp_path, "review_flag_place.png")


# ---------------------------------------------------------------- re-segmentation

BAND_SURFACE = 5  # IS/OSJ: it and the two below it pushed down together
BAND_SHIFT = 4
DRAWN_BSCANS = (20, 40)


def shift_from(text, surface, shift):
    """The document with `surface` and every surface below it moved `shift`
    voxels down on every B-scan."""
    elements = depth_elements(text)
    out, last = [], 0
    for (s, _, _), (start, end, value) in sorted(elements.items(), key=lambda item: item[1][0]):
        if s >= surface and value >= 0:
            out += [text[last:start], str(value + shift)]
            last = end
    return "".join(out) + text[last:]


@pytest.fixture(scope="module")
def band_scan(scan, tmp_path_factory):
    """Strativo's own document of the scan, and the same with its outer band
    from IS/OSJ down pushed a few voxels too deep everywhere."""
    folder = tmp_path_factory.mktemp("band")
    own = str(folder / "strativo.xml")
    subprocess.run(["taskset", "-c", "0-3", program("Strativo"), scan["volume"], own], check=True,
                   stdout=subprocess.DEVNULL)
    displaced = write(folder / "band_displaced.xml", shift_from(read(own), BAND_SURFACE, BAND_SHIFT))
    return {"own": depths(read(own)), "document": displaced}


def resegment_log_replayed(out, before):
    """The document's depths with the whole log replayed on `before`; every
    line's "before" checked."""
    replayed = dict(before)
    for line in edit_log(out):
        changes = line["changes"] if line["kind"] == "resegment" else [line]
        for change in changes:
            for x, old, new in zip(change["ascans"], change["before"], change["after"]):
                key = (change["surfaceIndex"], change["bscan"], x)
                assert replayed[key] == old, key
                replayed[key] = new
    return replayed


def wait_for_resegment(review):
    review.wait_for(lambda d: d.execute_script("return document.documentElement.dataset.resegment") in ("done", "failed"),
                    "the re-segmentation")
    status = review.driver.find_element(By.ID, "resegment-status").text
    state = review.api("/api/state")["resegment"]
    assert state["state"] == "done", status
    return state, status


def test_a_band_drawn_on_two_bscans_is_resegmented_right_undone_and_logged(scan, band_scan, review_of, tmp_path):
    review = review_of(scan["volume"], band_scan["document"])
    driver = review.driver
    driver.set_window_size(1000, 700)
    own, displaced = band_scan["own"], depths(read(band_scan["document"]))
    review.keys(str(BAND_SURFACE + 1))
    if not driver.find_element(By.ID, "follow").is_selected():
        review.keys("f")
    for bscan in DRAWN_BSCANS:
        review.open_bscan(bscan)
        review.draw([(x, own[(BAND_SURFACE, bscan, x)]) for x in range(ASCANS)])
    button = driver.find_element(By.ID, "resegment")
    width, height = driver.execute_script("return [window.innerWidth, window.innerHeight]")
    right, bottom = driver.execute_script("const b = arguments[0].getBoundingClientRect(); return [b.right, b.bottom];",
                                          button)
    assert right <= width and bottom <= height
    shot(review, tmp_path, "review_resegment_button.png")
    before = {(s, y, x): d for y in range(BSCANS) for s, row in enumerate(review.surface_depths(y))
              for x, d in enumerate(row) if d is not None}

    button.click()  # the mouse ...
    shot(review, tmp_path, "review_resegment_running.png")
    # ... B-scans stay browsable while it runs
    review.open_bscan(DRAWN_BSCANS[0] + 3)
    state, status = wait_for_resegment(review)
    assert state["steps"], "the band was pinned, yet no search ran"
    assert f"{state['changed']} columns changed" in status and "Undo takes it back" in status
    # The flags pane follows: Strativo's own document raises no flag.
    review.wait_for(lambda d: "raised" not in d.find_element(
        By.CSS_SELECTOR, '#flags details[data-check="off edge: IS/OSJ"]').get_attribute("class"), "the flags again")
    shot(review, tmp_path, "review_resegment_done.png")

    # Between and around the drawn B-scans the band is Strativo's own again,
    # its neighbour above it too; and as near the generator's truth as
    # Strativo's own run is (on this small volume that run is within a voxel
    # of the truth at 75-85% of the band's columns, not everywhere).
    first, last = DRAWN_BSCANS
    truth = scan["truth"]
    near_truth = {"own": 0, "resegmented": 0}
    for y in range(first - 3, last + 4):
        rows = review.surface_depths(y)
        for s in range(BAND_SURFACE - 1, 8):
            for x in range(ASCANS):
                if rows[s][x] is not None:
                    assert abs(rows[s][x] - own[(s, y, x)]) <= 1, (s, y, x)
                    near_truth["own"] += abs(own[(s, y, x)] - truth[(s, y, x)]) <= 1
                    near_truth["resegmented"] += abs(rows[s][x] - truth[(s, y, x)]) <= 1
    assert near_truth["resegmented"] >= 0.98 * near_truth["own"], near_truth
    print("columns within a voxel of the truth:", near_truth)

    # Undo takes it back whole, to the voxel.
    review.changing(lambda: review.keys("z", control=True), "the undo")
    after_undo = {(s, y, x): d for y in range(BSCANS) for s, row in enumerate(review.surface_depths(y))
                  for x, d in enumerate(row) if d is not None}
    assert after_undo == before

    # Again, by the key, then saved: the log's entry replays to the saved depths.
    driver.find_element(By.ID, "bscan").click()
    driver.execute_script("delete document.documentElement.dataset.resegment")
    review.keys("r")
    wait_for_resegment(review)
    saved = save(review)
    entries = [line for line in edit_log(review.out) if line["kind"] == "resegment"]
    assert len(entries) == 1
    assert [p["surfaceIndex"] for p in entries[0]["pins"]] == [BAND_SURFACE, BAND_SURFACE + 1, BAND_SURFACE + 2]
    assert resegment_log_replayed(review.out, displaced) == depths(saved)


def test_resegment_without_a_pin_says_there_is_nothing_to_steer_by(scan, band_scan, review_of):
    review = review_of(scan["volume"], band_scan["document"])
    review.driver.find_element(By.ID, "resegment").click()
    review.wait_for(lambda d: "nothing to steer the search with" in d.find_element(By.ID, "message").text,
                    "the refusal")
    assert not review.driver.find_element(By.ID, "resegment").get_attribute("disabled")
