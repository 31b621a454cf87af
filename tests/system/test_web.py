"""The device's web interface on the virtual board: lighttpd inside the board, the CGI bridge at
/cgi-bin/api with its login sessions, the command API over the device's named pipes, and the
pages in a real browser (headless Chromium through Selenium).

Needs root (namespaces, veth, bridge), Debian's lighttpd and curl; the browser test also
chromium, chromium-driver and python3-selenium. Screenshots of every page go to
$ENCODER_TEST_OUTPUT/web (default: <build>/test-output/web).
"""
import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import BOARD, WEB_PROGRAM  # noqa: E402
from test_boardsim import BUILD, REPO, Board, wait_for  # noqa: E402

CURL = shutil.which("curl")
OUTPUT = pathlib.Path(os.environ.get("ENCODER_TEST_OUTPUT", BUILD / "test-output")) / "web"
USER, PASSWORD = "admin", "plonk"  # the factory account of app.ini

PROGRAMS = BOARD + (WEB_PROGRAM, "lighttpd", "curl", "openssl")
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

    def api(self, request, scheme="http", session=True, raw=None):
        body = raw if raw is not None else json.dumps(request)
        args = [CURL, "-sS", "-k", "-m", "30", "-X", "POST", "-H", "Content-Type: application/json",
                "--data-binary", "@-", "-w", "\n%{http_code}"]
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
                           f"http://{web.host}/cgi-bin/api?upload"], capture_output=True, text=True,
                          timeout=40).stdout == "401"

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

@pytest.mark.programs("chromium", "chromedriver", "python:selenium")
def test_pages_in_headless_chromium(web_board, tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    board, web = web_board
    pid = board.pid()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=412,915",
              f"--user-data-dir={tmp_path / 'chromium'}"):
        opts.add_argument(a)
    opts.accept_insecure_certs = True
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    driver.set_page_load_timeout(30)
    base = f"http://{board.device_ip}"
    wait = WebDriverWait(driver, 20)

    def shot(name):
        driver.save_screenshot(str(OUTPUT / f"{name}.png"))

    def message():
        m = driver.find_element(By.ID, "msg")
        wait.until(lambda d: "ok" in m.get_attribute("class") or "error" in m.get_attribute("class"))
        return m.get_attribute("class"), m.text

    def load(url, ready):
        # Chromium drops requests in flight when this machine's interfaces change (other boards
        # come and go on a shared machine: ERR_NETWORK_CHANGED); such a load is tried again.
        for attempt in range(3):
            driver.get(url)
            try:
                WebDriverWait(driver, 15).until(ready)
                return
            except Exception:
                changed = any("ERR_NETWORK_CHANGED" in e["message"] for e in driver.get_log("browser"))
                if attempt == 2 or not changed:
                    raise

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
        Select(driver.find_element(By.ID, "mainbr")).select_by_value("1")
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

        # HTTPS on from the services page: the pages move to HTTPS.
        page("services", "telnetport")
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


@pytest.mark.programs("build:tools/avctl/avctl")
def test_firmware_upgrade_through_the_web(web_board, tmp_path):
    board, web = web_board
    avctl = BUILD / "tools" / "avctl" / "avctl"
    image = tmp_path / "img.bin"
    r = subprocess.run([str(avctl), "image", "build", "--version", "2.5.0", "--out", str(image)], capture_output=True,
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
