"""The headless Chromium that the page tests drive: Debian's chromium and
chromedriver (scripts/setup.sh installs both), a fixed window and device
scale so that screenshots and layouts are the same from run to run."""

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def start_chromium(width=1400, height=1100):
    """A new headless Chromium; the caller quits it."""
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=%d,%d" % (width, height),
                     "--force-device-scale-factor=1"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
