"""The model and firmware version the device shows, read from every interface that shows them:
discovery (avctl discover), the web API ("get identity", and "get status" with its product-line
model and combined version text), the status page in headless Chromium, and `avctl image show`
of the image that put the firmware there. They agree before an upgrade, after one, and after
the model is changed at run time.

Needs root (boardsim's namespaces), lighttpd, curl, chromium, chromium-driver and
python3-selenium.
"""
import json
import os
import shutil
import subprocess

import pytest

from conftest import BOARD, WEB_PROGRAM
from protocol_peer import Peer, wait_protocol
from test_boardsim import BUILD, ENCODERD, Board, upgrade_key, wait_for
from test_web import PASSWORD, USER, Web

AVCTL = BUILD / "tools" / "avctl" / "avctl"
PROGRAMS = BOARD + ("build:tools/avctl/avctl", WEB_PROGRAM, "lighttpd", "curl")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (boardsim's namespaces)")


def run_avctl(*args, timeout=180):
    return subprocess.run([str(AVCTL), *map(str, args)], capture_output=True, text=True, timeout=timeout)


def discovered(board):
    r = run_avctl("discover", "--iface", board.host_ip, "--json")
    assert r.returncode == 0, r.stderr
    devices = [json.loads(line)["device"] for line in r.stdout.splitlines()]
    assert len(devices) == 1, r.stdout
    return devices[0]["model"], devices[0]["version"]


def web_identity(web):
    if web.login()[1]["result"] != 1:
        return None
    code, ident = web.api({"comhead": "get identity"})
    code2, status = web.api({"comhead": "get status"})
    assert code == 200 and code2 == 200, (ident, status)
    # "get status" keeps the product line's model and its "V<version>V<board revision>" text.
    assert status["model"] == "KTR-A4600MTX", status
    assert status["version"] == f"V{ident['version']}V{ident['boardversion']}"[:15], (status, ident)
    return ident["model"], ident["version"]


def image_shown(image):
    r = run_avctl("image", "show", image)
    assert r.returncode == 0, r.stderr
    lines = dict(line.split(None, 1) for line in r.stdout.splitlines() if len(line.split(None, 1)) == 2)
    return lines["model"].strip(), lines["version"].strip()


def status_page(board, tmp_path):
    """The status page's model and firmware rows, as a browser shows them."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              f"--user-data-dir={tmp_path / 'chromium'}"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    try:
        driver.set_page_load_timeout(30)
        wait = WebDriverWait(driver, 30)
        driver.get(f"http://{board.device_ip}/index.html")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login").click()
        wait.until(lambda d: d.current_url.endswith("/status.html"))
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#status tr")) >= 6)
        rows = {r.find_elements(By.TAG_NAME, "td")[0].text: r.find_elements(By.TAG_NAME, "td")[1].text
                for r in driver.find_elements(By.CSS_SELECTOR, "#status tr")}
        return rows["Model"], rows["Firmware"]
    finally:
        driver.quit()


@pytest.mark.programs("chromium", "chromedriver", "python:selenium")
def test_model_and_version_agree_on_every_path(tmp_path):
    board = Board(encoderd=ENCODERD, board_type=1)
    peer = None
    try:
        web = Web(board, tmp_path)
        assert wait_for(lambda: web.get("/")[0] == 200, 60), "web server not up:\n" + board.output()
        peer = Peer(board.host_ip)
        assert wait_protocol(board, peer), board.output()[-4000:]

        expected = ("A4700MS", "1.0.0")
        assert discovered(board) == expected
        assert web_identity(web) == expected

        # An image for this model; what `image show` says is what every path says afterwards.
        image = tmp_path / "fw.bin"
        r = run_avctl("image", "build", "--version", "2.5.1", "--model", "A4700MS", "--key", upgrade_key(),
                      "--out", image)
        assert r.returncode == 0, r.stderr
        expected = ("A4700MS", "2.5.1")
        assert image_shown(image) == expected
        starts = board.status()["encoderd"]["starts"]
        r = run_avctl("upgrade", board.device_ip, image, "--timeout", "120")
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: board.status()["encoderd"]["starts"] > starts, 60), board.output()[-4000:]
        assert wait_for(lambda: web.get("/")[0] == 200, 60)
        assert wait_protocol(board, peer), board.output()[-4000:]
        assert discovered(board) == expected
        assert wait_for(lambda: web_identity(web) is not None, 30)
        assert web_identity(web) == expected
        page = status_page(board, tmp_path)
        assert page == ("KTR-A4600MTX (board A4700MS)", "2.5.1 (board revision 2)"), page

        # The model changed at run time ("config set model", in memory until the next start).
        peer.send("config set model", members={"model": "A4700XY"})
        assert wait_for(lambda: discovered(board)[0] == "A4700XY", 10)
        assert web_identity(web) == ("A4700XY", "2.5.1")
    finally:
        if peer is not None:
            peer.close()
        board.stop()
