"""The device's web interface on the virtual board: lighttpd inside the board, the CGI bridge at
/cgi-bin/api with its login sessions, the command API over the device's named pipes, and the
pages in a real browser (headless Chromium through Selenium).

Needs root (namespaces, veth, bridge), Debian's lighttpd and curl; the browser test also
chromium, chromium-driver and python3-selenium. Screenshots of every page go to
$ENCODER_TEST_OUTPUT/web (default: <build>/test-output/web).
"""
import base64
import contextlib
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import BOARD, WEB_PROGRAM  # noqa: E402
from test_boardsim import BUILD, REPO, Board, port_open, upgrade_key, wait_for  # noqa: E402
from test_hdmi_input import ini_value  # noqa: E402

CURL = shutil.which("curl")
OUTPUT = pathlib.Path(os.environ.get("ENCODER_TEST_OUTPUT", BUILD / "test-output")) / "web"
USER, PASSWORD = "admin", "plonk"  # the factory account of app.ini

# nft: the per-address connection cap that the service daemon loads inside the board; ffprobe:
# the player that finds the streams' media.
PROGRAMS = BOARD + (WEB_PROGRAM, "lighttpd", "curl", "openssl", "nft", "ffprobe")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (boardsim's namespaces)")


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Web:
    """curl against the board's web server."""

    def __init__(self, board, tmp):
        self.board = board
        self.host = board.device_ip
        self.jar = tmp / "cookies.txt"

    def get(self, path, scheme="http", extra=()):
        r = subprocess.run([CURL, "-sS", "-k", "-m", "20", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                            *extra, f"{scheme}://{self.host}{path}"], capture_output=True, text=True, timeout=30)
        code, _, location = r.stdout.partition(" ")
        return int(code or 0), location.strip()

    def api(self, request, scheme="http", session=True, raw=None, headers=("Content-Type: application/json",)):
        body = raw if raw is not None else json.dumps(request)
        args = [CURL, "-sS", "-k", "-m", "30", "-X", "POST", "--data-binary", "@-", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        if session:
            args += ["-b", str(self.jar), "-c", str(self.jar)]
        r = subprocess.run(args + [f"{scheme}://{self.host}/cgi-bin/api"], input=body, capture_output=True,
                           text=True, timeout=40)
        text, _, code = r.stdout.rpartition("\n")
        try:
            return int(code), json.loads(text) if text and text.lstrip().startswith("{") else text
        except ValueError:
            return int(code), text

    def login(self, password=PASSWORD, scheme="http"):
        return self.api({"comhead": "login", "user": b64(USER), "password": b64(password)}, scheme=scheme)


@pytest.fixture
def web_board(tmp_path):
    board = Board()
    try:
        web = Web(board, tmp_path)
        assert wait_for(lambda: web.get("/")[0] == 200, 30), "web server not up:\n" + board.output()
        # The device has finished starting (its supervision loop blinks the run LED): what the
        # tests do to the web server does not overlap the start-up sequence.
        assert wait_for(lambda: isinstance(board.status()["leds"]["run"], int), 60), board.output()
        yield board, web
    finally:
        board.stop()


def test_api_over_curl_sessions_settings_and_https(web_board):
    board, web = web_board
    pid = board.pid()

    # Nothing without a session: HTTP 401, and the setting stays as it was.
    code, body = web.api({"comhead": "set mainbitrate", "mainBitrate": 3}, session=False)
    assert code == 401 and body["result"] == 0, body
    assert web.api({"comhead": "get status"})[0] == 401
    code, body = web.login(password="wrong")
    assert (code, body) == (200, {"comhead": "login", "result": 0})
    assert web.api({"comhead": "get status"})[0] == 401

    code, body = web.login()
    assert (code, body) == (200, {"comhead": "login", "result": 1})
    assert "HttpOnly" in web.jar.read_text() or "#HttpOnly_" in web.jar.read_text()
    code, st = web.api({"comhead": "get status"})
    assert code == 200 and st["ipaddress"] == board.device_ip and st["macaddress"] == board.mac, st
    code, video = web.api({"comhead": "get video"})
    assert video["mainbitrate"] != 3

    # Main bit rate: taken, reported and saved.
    assert web.api({"comhead": "set mainbitrate", "mainBitrate": 3}) == (200, {"comhead": "set mainbitrate", "result": 1})
    assert web.api({"comhead": "get video"})[1]["mainbitrate"] == 3
    ini = board.dir / "etc" / "app.ini"
    def saved_bitrate():
        section = ini.read_text().split("[mainattr]", 1)[-1].split("[", 1)[0]
        m = re.search(r'videobitrate\s*=\s*"\s*(\d+)', section)
        return m and m.group(1)
    assert wait_for(lambda: saved_bitrate() == "16384", 10), ini.read_text()

    # A user EDID (the AV receiver fixture) into slot 1, then chosen.
    text = "".join(l.split("#", 1)[0] for l in (REPO / "tests/data/edid/avr1080.hex").read_text().splitlines())
    edid = bytes.fromhex("".join(text.split()))
    assert len(edid) == 256
    assert web.api({"comhead": "set user edid", "user": 0, "edid": edid.hex()})[1]["result"] == 1
    assert web.api({"comhead": "set user edid", "user": 0, "edid": edid.hex()[:-2]})[1]["result"] == 0
    assert web.api({"comhead": "SetEdidIdx", "idx": 7})[1]["result"] == 1
    assert web.api({"comhead": "GetEdidIdx"})[1]["idx"] == 7

    # Refusals: an over-long request and a port the device serves.
    assert web.api(None, raw=json.dumps({"comhead": "SetTelnet", "port": 2323, "pad": "x" * 1200}))[0] == 413
    assert web.api({"comhead": "GetTelnet"})[1]["port"] != 2323
    code, body = web.api({"comhead": "set network", "dhcp": 0, "ipaddress": board.device_ip, "subnet": "255.255.255.0",
                          "gateway": board.host_ip, "tcpport": 5888})
    assert body["result"] == 0, body

    # A firmware image goes through lighttpd and the CGI program into tmp/upgrade/ and is handed
    # to the upgrade flow.
    image = os.urandom(300000)
    r = subprocess.run([CURL, "-sS", "-m", "30", "-b", str(web.jar), "-H", "Content-Type: application/octet-stream",
                        "--data-binary", "@-", "-w", "\n%{http_code}", f"http://{web.host}/cgi-bin/api?upload"],
                       input=image, capture_output=True, timeout=40)
    assert r.stdout.rsplit(b"\n", 1)[-1] == b"200", r.stdout
    assert (board.dir / "tmp" / "upgrade" / "firmware.img").read_bytes() == image
    code, body = web.api({"comhead": "SetUpgradeFW"})
    assert code == 200 and "errnum" in body, body
    assert subprocess.run([CURL, "-sS", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "x",
                           "-H", "Content-Type: application/octet-stream", f"http://{web.host}/cgi-bin/api?upload"],
                          capture_output=True, text=True, timeout=40).stdout == "401"

    # The document root serves only the pages and the CGI program.
    for path in ("/privkey.pem", "/cacert.pem", "/config/lighttpd.conf", "/fifoc2s", "/info/version", "/cgi-bin/"):
        assert web.get(path)[0] in (403, 404), path
    assert web.get("/status.html")[0] == 200

    # HTTPS on without a restart of encoderd: HTTP then redirects, HTTPS answers with the
    # device's own certificate.
    assert web.api({"comhead": "SetHttps", "httpswitch": 1})[1]["result"] == 1
    assert wait_for(lambda: web.get("/status.html")[0] == 301, 20), board.output()
    code, location = web.get("/status.html")
    assert location == f"https://{board.device_ip}:443/status.html"
    assert wait_for(lambda: web.get("/status.html", scheme="https")[0] == 200, 20)
    code, st = web.api({"comhead": "get status"}, scheme="https")
    assert code == 200 and st["ipaddress"] == board.device_ip
    cert = subprocess.run(["openssl", "s_client", "-connect", f"{board.device_ip}:443"], input="", capture_output=True,
                          text=True, timeout=30).stdout
    subject = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=cert, capture_output=True, text=True,
                             timeout=30).stdout
    assert board.mac in subject, subject
    assert board.pid() == pid

    # Logout ends the session.
    assert web.api({"comhead": "logout"}, scheme="https")[0] == 200
    assert web.api({"comhead": "get status"}, scheme="https")[0] == 401

    # The password never appears in the device's log.
    out = board.output()
    assert "user:admin" in out
    for secret in (PASSWORD, b64(PASSWORD)):
        assert secret not in out


def test_device_restart_keeps_its_certificate(web_board):
    board, web = web_board
    key = board.dir / "customer" / "privkey.pem"
    cert = board.dir / "customer" / "cacert.pem"
    assert wait_for(lambda: cert.exists() and cert.stat().st_size > 0, 10)
    assert (key.stat().st_mode & 0o777) == 0o600
    before = (key.read_bytes(), cert.read_bytes())
    old = board.pid()
    r = board.ctl("power-cycle")
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: board.try_status() and board.try_status()["encoderd"]["pid"] not in (None, old), 60)
    assert wait_for(lambda: web.get("/")[0] == 200, 30), board.output()
    assert (key.read_bytes(), cert.read_bytes()) == before


# --- the pages in a browser ---------------------------------------------------------------

def open_chromium(tmp_path, size="412,915"):
    """Headless Chromium through chromedriver; phone-sized unless told."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    OUTPUT.mkdir(parents=True, exist_ok=True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", f"--window-size={size}",
              f"--user-data-dir={tmp_path / ('chromium-' + size.replace(',', 'x'))}"):
        opts.add_argument(a)
    opts.accept_insecure_certs = True
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    driver.set_page_load_timeout(30)
    return driver


def load_page(driver, url, ready, timeout=15):
    """Opens `url` and waits until `ready(driver)`. Chromium drops requests in flight when this
    machine's interfaces change (other boards come and go on a shared machine:
    ERR_NETWORK_CHANGED); such a load is tried again."""
    from selenium.webdriver.support.ui import WebDriverWait
    for attempt in range(3):
        driver.get(url)
        try:
            WebDriverWait(driver, timeout).until(ready)
            return
        except Exception:
            changed = any("ERR_NETWORK_CHANGED" in e["message"] for e in driver.get_log("browser"))
            if attempt == 2 or not changed:
                raise


def page_login(driver, board):
    """Logs in through the login page; the browser is on the status page afterwards."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    load_page(driver, f"http://{board.device_ip}/index.html", lambda d: d.find_element(By.ID, "user"))
    driver.find_element(By.ID, "user").send_keys(USER)
    driver.find_element(By.ID, "password").send_keys(PASSWORD)
    driver.find_element(By.ID, "login").click()
    WebDriverWait(driver, 20).until(lambda d: d.current_url.endswith("/status.html"))


def browser_failure(driver, board, name):
    """What a failed browser test leaves behind: a screenshot and what the page showed."""
    from selenium.webdriver.common.by import By
    driver.save_screenshot(str(OUTPUT / f"{name}-failure.png"))
    print("browser at", driver.current_url, "showing:", driver.find_element(By.TAG_NAME, "body").text[:800])
    for entry in driver.get_log("browser")[-20:]:
        print("browser log:", entry)
    print("device and daemon:\n" + board.output()[-6000:])


@contextlib.contextmanager
def chromium_session(tmp_path, board, name, size="1280,900"):
    """A browser for one test; on a failure it leaves what the page showed (browser_failure)."""
    driver = open_chromium(tmp_path, size)
    try:
        yield driver
    except Exception:
        browser_failure(driver, board, name)
        raise
    finally:
        driver.quit()


@pytest.mark.programs("chromium", "chromedriver", "python:selenium")
def test_pages_in_headless_chromium(web_board, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    board, web = web_board
    pid = board.pid()
    driver = open_chromium(tmp_path)
    base = f"http://{board.device_ip}"
    wait = WebDriverWait(driver, 20)

    def shot(name):
        driver.save_screenshot(str(OUTPUT / f"{name}.png"))

    def message():
        m = driver.find_element(By.ID, "msg")
        wait.until(lambda d: "ok" in m.get_attribute("class") or "error" in m.get_attribute("class"))
        return m.get_attribute("class"), m.text

    def load(url, ready):
        load_page(driver, url, ready)

    def page(name, ready_id):
        load(f"{base}/{name}.html",
             lambda d: d.find_element(By.ID, ready_id).get_attribute("value") not in ("", None))
        assert "error" not in driver.find_element(By.ID, "msg").get_attribute("class")
        shot(name)

    try:
        # Without a session a page leads back to the login.
        driver.get(f"{base}/status.html")
        wait.until(lambda d: d.current_url.endswith("/index.html"))

        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.ID, "login").click()
        cls, text = message()
        assert "error" in cls and "Wrong user name or password" in text
        shot("login")

        driver.find_element(By.ID, "password").clear()
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login").click()
        wait.until(lambda d: d.current_url.endswith("/status.html"))
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#status tr")) >= 6)
        assert board.device_ip in driver.find_element(By.ID, "status").text
        shot("status")

        for name, ready in (("network", "ip"), ("audio", "mode"), ("serial", "baud"), ("services", "telnetport"),
                            ("edid", "idx")):
            page(name, ready)
        driver.get(f"{base}/upgrade.html")
        wait.until(lambda d: d.find_element(By.ID, "upload"))
        shot("upgrade")

        # Main bit rate from the video page.
        page("video", "mainbr")
        driver.find_element(By.ID, "mainbr").clear()
        driver.find_element(By.ID, "mainbr").send_keys("4096")
        driver.find_element(By.ID, "savemain").click()
        cls, text = message()
        assert "ok" in cls, text
        shot("video-saved")
        web.login()
        assert web.api({"comhead": "get video"})[1]["mainbitrate"] == 1

        # A user EDID uploaded from a file; a file of the wrong size is refused on the page.
        text = "".join(l.split("#", 1)[0] for l in (REPO / "tests/data/edid/avr1080.hex").read_text().splitlines())
        edid = tmp_path / "avr1080.bin"
        edid.write_bytes(bytes.fromhex("".join(text.split())))
        bad = tmp_path / "short.bin"
        bad.write_bytes(b"\0" * 100)
        page("edid", "idx")
        driver.find_element(By.ID, "file").send_keys(str(bad))
        driver.find_element(By.ID, "upload").click()
        cls, text = message()
        assert "error" in cls and "128 or 256 bytes" in text
        driver.find_element(By.ID, "file").send_keys(str(edid))
        driver.find_element(By.ID, "upload").click()
        wait.until(lambda d: "stored" in d.find_element(By.ID, "msg").text)
        shot("edid-uploaded")

        # HTTPS on from the services page: the pages move to HTTPS. The page offers no telnet
        # (the device runs no telnet server) and says what runs with the switches shown.
        page("services", "telnetport")
        telnet = driver.find_element(By.ID, "telnet")
        assert not telnet.is_enabled() and not telnet.is_selected()
        assert not port_open(board.device_ip, 23)
        ports = driver.find_element(By.ID, "ports")
        if not ports.is_selected():
            ports.click()
        ssh_on = driver.find_element(By.ID, "ssh").is_selected()
        assert driver.find_element(By.ID, "running").text == \
            f"With these settings: SSH {'on' if ssh_on else 'off'}, 802.1X off, telnet off.", \
            driver.find_element(By.ID, "running").text
        ports.click()
        assert driver.find_element(By.ID, "running").text == "With these settings: SSH off, 802.1X off, telnet off."
        ports.click()
        box = driver.find_element(By.ID, "https")
        if not box.is_selected():
            box.click()
        driver.find_element(By.ID, "save").click()
        cls, text = message()
        assert "ok" in cls, text
        assert wait_for(lambda: web.get("/status.html")[0] == 301, 20)
        wait.until(lambda d: d.current_url.startswith(f"https://{board.device_ip}"))
        load(f"{base}/status.html", lambda d: d.current_url == f"https://{board.device_ip}/status.html"
             and len(d.find_elements(By.CSS_SELECTOR, "#status tr")) >= 6)
        shot("status-https")
        assert board.pid() == pid, "encoderd restarted"
    except Exception:
        shot("failure")
        print("browser at", driver.current_url, "showing:", driver.find_element(By.TAG_NAME, "body").text[:500])
        for entry in driver.get_log("browser")[-20:]:
            print("browser log:", entry)
        print("device and daemon:\n" + board.output()[-6000:])
        raise
    finally:
        driver.quit()


def live_status(web):
    code, st = web.api({"comhead": "get live status"})
    assert code == 200, st
    return st


def snapshot(web):
    """HTTP status and bytes of the page's snapshot URL with the test's session."""
    r = subprocess.run([CURL, "-sS", "-m", "20", "-b", str(web.jar), "-w", "\n%{http_code} %{content_type}",
                        f"http://{web.host}/cgi-bin/api?snapshot&t={time.monotonic_ns()}"], capture_output=True,
                       timeout=30)
    body, _, tail = r.stdout.rpartition(b"\n")
    code, _, ctype = tail.decode().partition(" ")
    return int(code or 0), ctype, body


@pytest.mark.programs("chromium", "chromedriver", "python:selenium", "ffmpeg")
def test_status_page_follows_the_source_live(web_board, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    board, web = web_board
    assert web.login()[1]["result"] == 1
    # Without a source: no signal on the input and every stream, no picture.
    st = live_status(web)
    assert st["input"] == {"signal": 0}, st
    assert [s["state"] for s in st["streams"]] == ["no signal", "no signal"], st
    assert [s["url"] for s in st["streams"]] == [f"rtsp://{board.device_ip}:554/live/{n}/av_stream"
                                                 for n in ("main", "sub")]
    assert st["multicast"] == "224.100.%s.%s" % tuple(board.device_ip.split(".")[2:]), st
    assert snapshot(web)[0] == 404
    assert subprocess.run([CURL, "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                           f"http://{web.host}/cgi-bin/api?snapshot"], capture_output=True, text=True,
                          timeout=30).stdout == "401"

    # A 1280x720 source with HDCP and a player on the main stream.
    assert board.ctl("source", "plug", "1280x720@60", "hdcp").returncode == 0
    assert wait_for(lambda: [s["state"] for s in live_status(web)["streams"]] == ["streaming", "streaming"], 60), \
        live_status(web)
    st = live_status(web)
    assert st["input"]["timing"].startswith("1280*720P60") and st["input"]["hdcp"] == "HDCP 1.4", st
    assert (st["streams"][0]["width"], st["streams"][0]["height"]) == (1280, 720), st
    player_log = open(tmp_path / "player.log", "w")
    player = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "warning", "-rtsp_transport", "tcp", "-timeout", "5000000",
                               "-i", st["streams"][0]["url"], "-map", "0:v", "-c", "copy", "-t", "90", "-f", "null", "-"],
                              stdout=subprocess.DEVNULL, stderr=player_log)

    def player_state():
        return f"player exit {player.poll()}: " + (tmp_path / "player.log").read_text()[-2000:]
    driver = None
    try:
        # The player counts, and what the encoder delivers is measured (the virtual board's
        # software encoder is not held to the set rate here, only to something of its order).
        assert wait_for(lambda: live_status(web)["streams"][0]["players"] >= 1, 30), live_status(web)
        assert wait_for(lambda: live_status(web)["streams"][0]["kbps"] > 0, 15), live_status(web)
        st = live_status(web)
        assert st["streams"][0]["kbps"] < 5 * st["streams"][0]["setkbps"], st
        assert st["streams"][1]["players"] == 0, st
        assert wait_for(lambda: snapshot(web)[0] == 200, 15)
        code, ctype, picture = snapshot(web)
        assert ctype == "image/jpeg" and picture[:2] == b"\xff\xd8", (code, ctype, picture[:16])

        for size in ("1280,900", "412,915"):
            driver = open_chromium(tmp_path, size)
            wait = WebDriverWait(driver, 20)
            tag = "desktop" if size.startswith("1280") else "phone"
            try:
                page_login(driver, board)
                wait.until(lambda d: d.find_element(By.ID, "signal").text == "Signal")
                # The preview shows a picture from the device.
                wait.until(lambda d: d.execute_script(
                    "const i = document.getElementById('preview'); return !i.hidden && i.complete && i.naturalWidth > 0"))
                main = driver.find_element(By.ID, "stream-main")
                try:
                    wait.until(lambda d: "streaming" in main.text and "Players 1" in main.text.replace("\n", " "))
                except Exception:
                    print(player_state(), live_status(web))
                    raise
                assert "1280*720P60" in driver.find_element(By.ID, "input").text
                assert "HDCP 1.4" in driver.find_element(By.ID, "input").text
                assert driver.find_element(By.ID, "alias").text != ""
                driver.save_screenshot(str(OUTPUT / f"status-signal-{tag}.png"))
                # Copy buttons: the address of each stream.
                for name in ("main", "sub"):
                    driver.find_element(By.CSS_SELECTOR, f"#stream-{name} button").click()
                    wait.until(lambda d: d.find_element(By.ID, "msg").text ==
                               f"Copied rtsp://{board.device_ip}:554/live/{name}/av_stream")
                assert "224.100." in driver.find_element(By.ID, "stream-multicast").text
                if tag == "desktop":
                    driver.quit()
                    driver = None
                    continue
                # Unplugged: the open page turns to "No signal" by itself.
                assert board.ctl("source", "unplug").returncode == 0
                wait.until(lambda d: d.find_element(By.ID, "signal").text == "No signal")
                wait.until(lambda d: d.find_element(By.ID, "nopicture").is_displayed() and
                           d.find_element(By.ID, "nopicture").text == "No signal")
                assert not driver.find_element(By.ID, "preview").is_displayed()
                wait.until(lambda d: d.find_element(By.ID, "stream-main").text.count("no signal") == 1)
                assert "No signal" in driver.find_element(By.ID, "input").text
                driver.save_screenshot(str(OUTPUT / "status-no-signal.png"))
            except Exception:
                browser_failure(driver, board, f"status-{tag}")
                raise
        assert snapshot(web)[0] == 404
    finally:
        if driver is not None:
            driver.quit()
        player.kill()
        player.wait(timeout=30)
        player_log.close()


@pytest.mark.programs("chromium", "chromedriver", "python:selenium")
def test_video_page_shows_running_values_and_names_refusals(web_board, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    board, web = web_board
    assert web.login()[1]["result"] == 1
    # A bit rate that is not one of the old presets, set from elsewhere, and a sub stream size.
    assert web.api({"comhead": "set video mainbitrate", "mainbitrate": 8000})[1]["result"] == 1
    assert web.api({"comhead": "set video stream", "stream": "sub", "kbps": 700, "width": 480,
                    "height": 270})[1]["result"] == 1

    def video():
        return web.api({"comhead": "get video"})[1]

    with chromium_session(tmp_path, board, "video") as driver:
        wait = WebDriverWait(driver, 20)
        value = lambda i: driver.find_element(By.ID, i).get_attribute("value")

        def save(button):
            """Clicks a save button; the class and text of the message it leads to."""
            m = driver.find_element(By.ID, "msg")
            driver.execute_script("document.getElementById('msg').className = 'msg'")
            driver.find_element(By.ID, button).click()
            wait.until(lambda d: "ok" in m.get_attribute("class") or "error" in m.get_attribute("class"))
            return m.get_attribute("class"), m.text

        def enter(field, text):
            f = driver.find_element(By.ID, field)
            f.clear()
            f.send_keys(text)

        page_login(driver, board)
        load_page(driver, f"http://{board.device_ip}/video.html", lambda d: value("mainbr") not in ("", None))
        assert (value("mainbr"), value("subbr"), value("subw"), value("subh")) == ("8000", "700", "480", "270")
        # The device's limits are the fields' limits.
        mainbr = driver.find_element(By.ID, "mainbr")
        assert (mainbr.get_attribute("min"), mainbr.get_attribute("max")) == ("1024", "20480")
        assert driver.find_element(By.ID, "subw").get_attribute("max") == "960"
        driver.save_screenshot(str(OUTPUT / "video-current.png"))

        # Outside the limits: the page refuses, naming the field, and sends nothing.
        for field, text, name in (("mainbr", "99999", "Main stream, bit rate"), ("mainbr", "1000", "Main stream, bit rate"),
                                  ("subh", "271", "Sub stream, height")):
            enter(field, text)
            cls, text_shown = save("savesub" if field.startswith("sub") else "savemain")
            assert "error" in cls and text_shown.startswith(name) and "Nothing was sent" in text_shown, text_shown
        enter("mainbr", "8000")
        enter("subh", "270")
        v = video()
        assert (v["mainkbps"], v["subkbps"], v["subheight"]) == (8000, 700, 270), v

        # A page that lets a bad value through (limits taken off the field): the device refuses
        # the save whole, and the page names the field with the device's range.
        driver.execute_script("for (const a of ['min', 'max', 'step']) document.getElementById('subw').removeAttribute(a)")
        enter("subbr", "1500")
        enter("subw", "1000")
        cls, text_shown = save("savesub")
        assert "error" in cls, text_shown
        assert text_shown == "The device refused Sub stream, width: allowed 320 to 960. Nothing was changed.", text_shown
        assert "refused" in driver.find_element(By.ID, "subw").get_attribute("class")
        driver.save_screenshot(str(OUTPUT / "video-refused.png"))
        v = video()
        assert (v["subkbps"], v["subwidth"], v["subheight"]) == (700, 480, 270), v

        # A whole save within the limits is taken and shown as the device now runs.
        enter("subw", "640")
        enter("subh", "360")
        cls, text_shown = save("savesub")
        assert "ok" in cls, text_shown
        v = video()
        assert (v["subkbps"], v["subwidth"], v["subheight"]) == (1500, 640, 360), v
        assert (value("subbr"), value("subw"), value("subh")) == ("1500", "640", "360")
        enter("mainbr", "12345")
        assert "ok" in save("savemain")[0]
        assert video()["mainkbps"] == 12345
        driver.save_screenshot(str(OUTPUT / "video-saved-free-rate.png"))

        # The audio page saves each stream's audio as one change.
        load_page(driver, f"http://{board.device_ip}/audio.html", lambda d: value("mode") not in ("", None))
        Select(driver.find_element(By.ID, "mainac")).select_by_value("1")
        if driver.find_element(By.ID, "suben").is_selected():
            driver.find_element(By.ID, "suben").click()
        cls, text_shown = save("save")
        assert "ok" in cls, text_shown
        assert video()["mainaudiocodec"] == 1
        assert web.api({"comhead": "GetRtspAudio"})[1]["subaudioen"] == 0


@pytest.mark.programs("build:tools/avctl/avctl")
def test_firmware_upgrade_through_the_web(web_board, tmp_path):
    board, web = web_board
    avctl = BUILD / "tools" / "avctl" / "avctl"
    image = tmp_path / "img.bin"
    r = subprocess.run([str(avctl), "image", "build", "--version", "2.5.0", "--key", str(upgrade_key()), "--out", str(image)], capture_output=True,
                       text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    assert web.login()[1]["result"] == 1
    r = subprocess.run([CURL, "-sS", "-m", "60", "-b", str(web.jar), "-H", "Content-Type: application/octet-stream",
                        "--data-binary", f"@{image}", "-o", "/dev/null", "-w", "%{http_code}",
                        f"http://{web.host}/cgi-bin/api?upload"], capture_output=True, text=True, timeout=90)
    assert r.stdout == "200", r.stdout + r.stderr
    code, body = web.api({"comhead": "SetUpgradeFW"})
    assert (code, body) == (200, {"comhead": "SetUpgradeFW", "errnum": 0}), body
    old = board.pid()
    seen = []

    def progress():
        code, body = web.api({"comhead": "GetUpgradeFW"})
        if code == 200 and isinstance(body, dict):
            seen.append(body["percent"])
        return seen and seen[-1] == 100
    # The device restarts once the image is written; 100 % may or may not be seen before that.
    wait_for(lambda: progress() or board.try_status()["encoderd"]["pid"] not in (None, old), 120, 0.5)
    assert all(a <= b for a, b in zip(seen, seen[1:])), seen
    assert wait_for(lambda: (board.dir / "customer" / "info" / "version").read_text() == "2.5.0"
                    and board.try_status()["encoderd"]["pid"] not in (None, old), 120), board.output()[-4000:]
    assert not (board.dir / "root" / "update").exists()


@pytest.mark.programs("build:tools/avctl/avctl", "chromium", "chromedriver", "python:selenium")
def test_firmware_upgrade_from_the_page_waits_for_the_device(web_board, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    board, web = web_board
    image = tmp_path / "img.bin"
    r = subprocess.run([str(BUILD / "tools" / "avctl" / "avctl"), "image", "build", "--version", "2.6.1", "--key",
                        str(upgrade_key()), "--out", str(image)], capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    old = board.pid()
    with chromium_session(tmp_path, board, "upgrade") as driver:
        page_login(driver, board)
        load_page(driver, f"http://{board.device_ip}/upgrade.html",
                  lambda d: d.find_element(By.ID, "running").text.startswith("Running firmware"))
        assert "2.6.1" not in driver.find_element(By.ID, "running").text
        driver.find_element(By.ID, "file").send_keys(str(image))
        driver.find_element(By.ID, "upload").click()
        # The page follows the write, the restart and the device's return on its own.
        WebDriverWait(driver, 300, poll_frequency=1).until(
            lambda d: d.find_element(By.ID, "msg").text.startswith("Upgrade done") or
            "error" in d.find_element(By.ID, "msg").get_attribute("class"))
        text = driver.find_element(By.ID, "msg").text
        assert "error" not in driver.find_element(By.ID, "msg").get_attribute("class"), text
        assert board.try_status()["encoderd"]["pid"] not in (None, old)
        assert (board.dir / "customer" / "info" / "version").read_text() == "2.6.1"
        # Either the session outlived the restart and the page names the new version, or it
        # asks for a new login.
        assert text in ("Upgrade done: the device is back and runs firmware 2.6.1.",
                        "Upgrade done: the device is back. Log in again to see the firmware it runs."), text
        driver.save_screenshot(str(OUTPUT / "upgrade-done.png"))


# --- what one LAN host can do to the web server ----------------------------------------------

def raw_request(host, head, body_bytes=0, deadline=15.0, chunk=65536):
    """Sends a request head and then up to `body_bytes` of body while watching for the answer.
    Returns (status, body bytes sent before the answer came, seconds to the answer)."""
    t0 = time.monotonic()
    s = socket.create_connection((host, 80), timeout=5)
    try:
        s.sendall(head.encode())
        s.setblocking(False)
        sent, reply = 0, b""
        block = b"\0" * chunk
        while time.monotonic() - t0 < deadline:
            try:
                data = s.recv(4096)
                if data:
                    reply += data
                    if b"\r\n" in reply:
                        break
                    continue
                break  # closed by the server
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
            if sent < body_bytes:
                try:
                    sent += s.send(block[:min(chunk, body_bytes - sent)])
                except BlockingIOError:
                    time.sleep(0.01)
                except (BrokenPipeError, ConnectionResetError):
                    time.sleep(0.01)
            else:
                time.sleep(0.01)
        status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
        return status, sent, time.monotonic() - t0
    finally:
        s.close()


def tree_files(path):
    sizes = {}
    for root, _dirs, files in os.walk(path):
        for f in files:
            try:
                sizes[os.path.join(root, f)] = os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return sizes


def tree_bytes(path):
    return sum(tree_files(path).values())


def lighttpd_rss_kib(board):
    """VmRSS of the board's lighttpd (0 when not found)."""
    net = os.readlink(f"/proc/{board.pid()}/ns/net")
    for p in pathlib.Path("/proc").iterdir():
        try:
            if p.name.isdigit() and (p / "comm").read_text().strip() == "lighttpd" and os.readlink(p / "ns/net") == net:
                for line in (p / "status").read_text().splitlines():
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return 0


def test_big_bodies_are_refused_before_they_are_stored(web_board):
    board, web = web_board
    tmp = board.dir / "tmp"
    before = tree_bytes(tmp)
    rss_before = lighttpd_rss_kib(board)

    # A command with a 64 MiB body: refused from its head, nothing of the body wanted.
    status, sent, secs = raw_request(web.host, "POST /cgi-bin/api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     f"Content-Length: {64 << 20}\r\n\r\n", body_bytes=64 << 20)
    assert status == 413 and secs < 5, (status, sent, secs)
    # Pages and other URLs take no big bodies either.
    status, _, _ = raw_request(web.host, f"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: {8 << 20}\r\n\r\n")
    assert status == 413

    # Eight firmware uploads without a session at once (30 MiB each): each is refused with 401
    # before its body is read; the board's /tmp does not grow.
    results, peak = [], [0, 0]
    head = ("POST /cgi-bin/api?upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {30 << 20}\r\n\r\n")

    def one():
        results.append(raw_request(web.host, head, body_bytes=30 << 20, deadline=20))

    grown = {}

    def watch(stop):
        while not stop.is_set():
            now = tree_files(tmp)
            if sum(now.values()) - before > peak[0]:
                peak[0] = sum(now.values()) - before
                grown.update({f: n for f, n in now.items() if n >= 64 << 10})
            peak[1] = max(peak[1], lighttpd_rss_kib(board))
            time.sleep(0.05)

    stop = threading.Event()
    watcher = threading.Thread(target=watch, args=(stop,))
    watcher.start()
    threads = [threading.Thread(target=one) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stop.set()
    watcher.join(10)
    assert len(results) == 8
    assert all(status == 401 for status, _, _ in results), results
    assert all(secs < 10 for _, _, secs in results), results
    sent = sorted(sent for _, sent, _ in results)
    # What the kernel's socket buffers took before the answer; of it lighttpd keeps at most its
    # streaming buffer (a temporary file of up to 128 KiB per connection) until the refusal.
    assert peak[0] <= 8 * (256 << 10), f"/tmp grew by {peak[0]} bytes: {grown}"
    print(f"8 unauthenticated 30 MiB uploads: answered 401 within {max(r[2] for r in results):.2f} s, "
          f"body bytes sent before the answer {sent[0]}..{sent[-1]}, board /tmp growth {peak[0]} B, "
          f"lighttpd RSS {rss_before} KiB before, {peak[1]} KiB peak")
    assert peak[1] < rss_before + 16 * 1024

    # A logged-in upload still works (through the streamed body).
    assert web.login()[1]["result"] == 1
    image = os.urandom(3 << 20)
    r = subprocess.run([CURL, "-sS", "-m", "60", "-b", str(web.jar), "-H", "Content-Type: application/octet-stream",
                        "--data-binary", "@-", "-o", "/dev/null", "-w", "%{http_code}",
                        f"http://{web.host}/cgi-bin/api?upload"], input=image, capture_output=True, timeout=90)
    assert r.stdout == b"200", r.stdout + r.stderr
    assert (tmp / "upgrade" / "firmware.img").read_bytes() == image


def test_one_address_cannot_take_every_connection(web_board, tmp_path):
    from test_netsvc import Peer
    board, web = web_board
    attacker = Peer(board.bridge, addr=f"169.254.{board.subnet}.77/24")
    try:
        # 1,100 connections from one address, each sending a header line every 2 s for 20 s.
        script = r"""
import json, resource, socket, sys, time
n, host, hold = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, n + 64))
socks, refused = [], 0
for i in range(n):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((host, 80))
        s.sendall(b"GET /status.html HTTP/1.1\r\nHost: x\r\n")
        socks.append(s)
    except OSError:
        refused += 1
        s.close()
print(json.dumps({"open": len(socks), "refused": refused}), flush=True)
end = time.monotonic() + hold
while time.monotonic() < end:
    time.sleep(2)
    alive = []
    for s in socks:
        try:
            s.sendall(b"X-a: b\r\n")
            alive.append(s)
        except OSError:
            s.close()
    socks = alive
print(json.dumps({"alive": len(socks)}), flush=True)
"""
        proc = attacker.start("python3", "-c", script, "1100", board.device_ip, "20", stdout=subprocess.PIPE, text=True)
        first = json.loads(proc.stdout.readline() or "{}")
        assert first, "the attacker did not start"
        assert first["open"] <= 16 and first["open"] + first["refused"] == 1100, first

        # Another address gets every page promptly while the attack holds its connections.
        times = []
        while proc.poll() is None and len(times) < 20:
            t0 = time.monotonic()
            code, _ = web.get("/status.html")
            times.append(time.monotonic() - t0)
            if code != 200:
                r = subprocess.run([CURL, "-sS", "-v", "-m", "20", "-o", "/dev/null", f"http://{web.host}/status.html"],
                                   capture_output=True, text=True, timeout=30)
                raise AssertionError(f"page {code} after {times[-1]:.2f} s; again: {r.stderr}")
            time.sleep(0.5)
        last = json.loads(proc.stdout.readline() or "{}")
        proc.wait(30)
        assert len(times) >= 10 and max(times) < 2.0, times
        print(f"1,100 slow connections from one address: {first['open']} accepted, {first['refused']} reset, "
              f"{last.get('alive')} kept to the end; page from another address: {len(times)} loads, "
              f"max {max(times) * 1000:.0f} ms")
    finally:
        attacker.close()

    # A connection that sends nothing is closed after the read-idle time (10 s).
    s = socket.create_connection((web.host, 80), timeout=30)
    t0 = time.monotonic()
    try:
        s.sendall(b"GET / HTTP/1.1\r\n")
        while s.recv(4096):
            pass
    except OSError:
        pass
    finally:
        s.close()
    idle = time.monotonic() - t0
    assert 8 <= idle < 15, idle


def test_login_guessing_is_slowed_per_address(web_board):
    from test_netsvc import Peer
    board, web = web_board
    # Wrong passwords as fast as the device answers, for 8 s.
    codes = []
    end = time.monotonic() + 8
    while time.monotonic() < end:
        code, body = web.login(password="guess")
        codes.append(code)
        if code == 429:
            assert "try again" in body["error"]
    asked = codes.count(200)
    print(f"password guessing: {len(codes)} attempts in 8 s, {asked} reached the device, "
          f"{codes.count(429)} refused with 429")
    assert set(codes) <= {200, 429} and 3 <= asked <= 6, codes
    # Even the right password waits; the owner at another address is not held up.
    assert web.login()[0] == 429
    owner = Peer(board.bridge, addr=f"169.254.{board.subnet}.78/24")
    try:
        r = owner.run(CURL, "-sS", "-m", "20", "-H", "Content-Type: application/json", "--data-binary",
                      json.dumps({"comhead": "login", "user": b64(USER), "password": b64(PASSWORD)}),
                      f"http://{board.device_ip}/cgi-bin/api")
        assert json.loads(r.stdout) == {"comhead": "login", "result": 1}, r.stdout + r.stderr
    finally:
        owner.close()
    # The password is stored hashed; neither it nor its hash shows in the log.
    ini = (board.dir / "etc" / "app.ini").read_text()
    m = re.search(r'webpsw\s*=\s*"\s*([^" ]*)', ini)
    assert m and m.group(1).startswith("pbkdf2$"), ini
    assert PASSWORD not in ini and m.group(1) not in board.output()


def test_cross_site_requests_are_refused(web_board):
    board, web = web_board
    assert web.login()[1]["result"] == 1
    before = web.api({"comhead": "GetTelnet"})[1]["port"]
    change = json.dumps({"comhead": "SetTelnet", "port": 2424})
    own = f"http://{board.device_ip}"
    for headers, want in (
            (("Content-Type: text/plain", "Origin: http://evil.example"), 415),  # a form's text/plain
            (("Content-Type: application/x-www-form-urlencoded", f"Origin: {own}"), 415),
            (("Content-Type: application/json", "Origin: http://evil.example"), 403),
            (("Content-Type: application/json", "Origin: null"), 403),
            (("Content-Type: application/json", "Referer: http://evil.example/page.html"), 403)):
        code, body = web.api(None, raw=change, headers=headers)
        assert code == want, (headers, code, body)
    assert web.api({"comhead": "GetTelnet"})[1]["port"] == before
    # The device's own pages (Origin of the device) and programs (no Origin) are served.
    code, body = web.api(None, raw=change, headers=("Content-Type: application/json", f"Origin: {own}"))
    assert (code, body["result"]) == (200, 1)

    # The pages are never framed and run only their own scripts.
    r = subprocess.run([CURL, "-sS", "-D", "-", "-o", "/dev/null", f"{own}/status.html"], capture_output=True,
                       text=True, timeout=30)
    head = r.stdout.lower()
    assert "x-frame-options: deny" in head and "content-security-policy: default-src 'self'" in head, r.stdout
    assert "frame-ancestors 'none'" in head

    # The debug log file is not world-writable.
    web.api({"comhead": "setlog", "enable": 1})
    log = board.dir / "tmp" / "debug_main.txt"
    assert wait_for(log.exists, 10)
    assert (log.stat().st_mode & 0o777) == 0o640


def stream_kinds(board, stream):
    """The kinds of media ("video", "audio") ffprobe finds in the stream's description."""
    url = f"rtsp://{board.device_ip}/live/{stream}/av_stream"
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-show_entries",
                        "stream=codec_type", "-of", "csv=p=0", url], capture_output=True, text=True, timeout=40)
    return sorted(line.strip().strip(",") for line in r.stdout.splitlines() if line.strip())


def test_rtsp_audio_switch_reaches_the_players(web_board):
    board, web = web_board
    assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    assert web.login()[1]["result"] == 1
    both = ["audio", "video"]
    assert wait_for(lambda: stream_kinds(board, "main") == both and stream_kinds(board, "sub") == both, 60), \
        board.output()[-3000:]

    # Main without audio, sub untouched: players find only the picture on main.
    code, body = web.api({"comhead": "SetRtspAudio", "mainaudioen": 0})
    assert (code, body["result"]) == (200, 1), body
    got = web.api({"comhead": "GetRtspAudio"})[1]
    assert (got["mainaudioen"], got["subaudioen"]) == (0, 1), got
    assert wait_for(lambda: stream_kinds(board, "main") == ["video"], 30), board.output()[-3000:]
    assert stream_kinds(board, "sub") == both
    # Both members at once: main back, sub off.
    code, body = web.api({"comhead": "SetRtspAudio", "mainaudioen": 1, "subaudioen": 0})
    assert (code, body["result"]) == (200, 1), body
    assert wait_for(lambda: stream_kinds(board, "main") == both and stream_kinds(board, "sub") == ["video"], 30)
    # The switch is a setting: saved, as the settings file shows.
    assert wait_for(lambda: (ini_value(board, "mainattr", "audioenable"), ini_value(board, "subattr", "audioenable"))
                    == ("1", "0"), 15), (board.dir / "etc/app.ini").read_text()
