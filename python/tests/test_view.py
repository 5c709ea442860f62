"""python3 -m kestimage view: the server on loopback (token, paths, sizes)
and the page in a real browser (headless Chromium through Selenium): the
preview's pixels are the package's, a saved profile runs through the tool
with the same result, and apply to all writes every output."""

import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import urllib.error
import urllib.request

import cv2
import numpy as np
import pytest

import kestimage
from kestimage import batch

pytest.importorskip("aiohttp", reason="the page needs python3-aiohttp")

TOOL = os.environ.get("KEST_TOOL")


def start_server(*arguments, tool=False):
    """The page's server as a user starts it (python3 -m kestimage view, or
    kestimage view); (process, base address, token)."""
    start = [TOOL] if tool else [sys.executable, "-m", "kestimage"]
    process = subprocess.Popen(
        [*start, "view", "--no-browser", *map(str, arguments)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    line = process.stdout.readline()
    if "http://" not in line:
        process.kill()
        pytest.fail(f"the server did not start: {line}{process.stderr.read()}")
    address = line.split()[-1]
    base, token = address.split("/?token=")
    assert base.startswith("http://127.0.0.1:")
    return process, base, token


def stop_server(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


@pytest.fixture(scope="module")
def folder(tmp_path_factory, photo, slide):
    root = tmp_path_factory.mktemp("view")
    frames = root / "frames"
    frames.mkdir()
    cv2.imwrite(str(frames / "coffee.png"), photo)
    cv2.imwrite(str(frames / "slide.png"), slide)
    (frames / "damaged.jpg").write_bytes(b"\xff\xd8\xff\xe0 not a whole JPEG")
    cv2.imwrite(str(root / "outside.png"), slide)
    (frames / "link.png").symlink_to(root / "outside.png")
    # A sibling whose name starts with the folder's.
    (root / "frames-other").mkdir()
    cv2.imwrite(str(root / "frames-other" / "x.png"), slide)
    return root


@pytest.fixture(scope="module")
def server(folder):
    process, base, token = start_server(folder / "frames", "-o", folder / "out")
    yield base, token
    stop_server(process)


def request(url, body=None):
    """(status, bytes) of a GET, or of a POST of JSON."""
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    headers = {"Content-Type": "application/json"} if data is not None else {}
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data, headers), timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_every_request_needs_the_token(server, folder):
    base, token = server
    frame = f"path={folder / 'frames' / 'slide.png'}"
    for path in ("/", "/static/view.js", "/api/state", f"/api/frame?{frame}"):
        joiner = "&" if "?" in path else "?"
        assert request(base + path)[0] == 403, path
        assert request(f"{base}{path}{joiner}token={token[:-1]}x")[0] == 403, path
        assert request(f"{base}{path}{joiner}token={token}")[0] == 200, path
    assert request(f"{base}/api/preview", {"path": str(folder / "frames" / "slide.png"), "steps": [{"operation": "smooth"}]})[0] == 403


@pytest.mark.skipif(not TOOL, reason="the kestimage tool is not built (KEST_TOOL)")
def test_the_tool_starts_the_same_page(folder):
    process, base, token = start_server(folder / "frames", tool=True)
    try:
        status, body = request(f"{base}/api/state?token={token}")
        assert status == 200 and len(json.loads(body)["frames"]) == 3
    finally:
        stop_server(process)


def test_only_the_given_frames_are_read_and_a_damaged_one_says_why(server, folder):
    base, token = server
    state = json.loads(request(f"{base}/api/state?token={token}")[1])
    assert sorted(f["name"] for f in state["frames"]) == ["coffee.png", "damaged.jpg", "slide.png"]
    outside = [
        f"{folder}/frames/../outside.png",
        str(folder / "outside.png"),
        str(folder / "frames" / "link.png"),
        str(folder / "frames-other" / "x.png"),
        "/etc/passwd",
    ]
    for path in outside:
        status, body = request(f"{base}/api/frame?token={token}&path={urllib.request.quote(path)}")
        assert status == 403, path
        assert b"outside" in body or b"'..'" in body, body
        # Nor as a gain map for a step.
        steps = [{"operation": "apply_gain", "resources": {"gain": path}}]
        status, _ = request(f"{base}/api/preview?token={token}", {"path": str(folder / "frames" / "slide.png"), "steps": steps})
        assert status == 403, path
    status, body = request(f"{base}/api/thumbnail?token={token}&path={folder / 'frames' / 'damaged.jpg'}")
    assert status == 422 and "ends early" in json.loads(body)["error"]
    status, body = request(f"{base}/api/preview?token={token}", b"x" * (300 * 1024))
    assert status == 413
    # The profile's own checks, in its words.
    steps = [{"operation": "balance", "options": {"clip": 999}}]
    status, body = request(f"{base}/api/preview?token={token}", {"path": str(folder / "frames" / "slide.png"), "steps": steps})
    assert status == 422 and "clip must be" in json.loads(body)["error"]


# ---------------------------------------------------------------------------
# In the browser


def _browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1500,1000"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(driver), options=options)


@pytest.fixture(scope="module")
def browser():
    driver = _browser()
    yield driver
    driver.quit()


def open_page(browser, base, token):
    browser.get(f"{base}/?token={token}")
    wait_for(browser, "return window.kestView && kestView.ready && kestView.previews > 0 && !kestView.busy")


def wait_for(browser, script, seconds=60):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(browser, seconds, poll_frequency=0.02).until(lambda driver: driver.execute_script(script))


def change(browser, action):
    """Runs the action (a change on the page) and waits for its preview."""
    shown = browser.execute_script("return kestView.previews")
    action()
    wait_for(browser, f"return kestView.previews > {shown} && !kestView.busy")


def choose_operation(browser, step, name):
    from selenium.webdriver.support.ui import Select

    menu = browser.find_element("css selector", f"select[aria-label='step {step} operation']")
    if menu.get_attribute("value") != name:
        change(browser, lambda: Select(menu).select_by_value(name))


def set_option(browser, step, name, value):
    """Sets an option's control as a user would, firing its change event."""
    browser.execute_script(
        """const [step, name, value] = arguments;
        const card = document.querySelectorAll('.step-card')[step - 1];
        const row = [...card.querySelectorAll('.option')].find((r) => r.querySelector('label.name').textContent === name);
        const control = row.querySelector('select:not([aria-label$="kind"])') || row.querySelector('input[type=number]') || row.querySelector('input');
        if (control.type === 'checkbox') control.checked = value; else control.value = value;
        control.dispatchEvent(new Event('change', {bubbles: true}));""",
        step, name, value,
    )  # fmt: skip


def shown_pixels(browser):
    """The after picture the page shows, decoded."""
    source = browser.execute_script("return document.getElementById('after').src")
    assert source.startswith("data:image/png;base64,")
    return cv2.imdecode(np.frombuffer(base64.b64decode(source.split(",", 1)[1]), np.uint8), cv2.IMREAD_UNCHANGED)


def test_the_preview_is_the_package_result_and_the_saved_profile_runs_through_the_tool(browser, server, folder, tmp_path):
    base, token = server
    open_page(browser, base, token)
    coffee = str(folder / "frames" / "coffee.png")
    change(browser, lambda: browser.find_element("css selector", f".thumb[data-path='{coffee}']").click())
    choose_operation(browser, 1, "flatfield")
    change(browser, lambda: set_option(browser, 1, "mode", "grey"))
    change(browser, lambda: set_option(browser, 1, "max_gain", "2"))
    change(browser, lambda: browser.find_element("id", "full").click())
    steps = browser.execute_script("return kestView.steps.map((s) => ({operation: s.operation, options: s.options}))")
    assert steps[0]["options"]["mode"] == "grey" and steps[0]["options"]["max_gain"] == 2
    expected = kestimage.run_profile(batch.read_image(coffee), {"steps": steps})
    np.testing.assert_array_equal(shown_pixels(browser), expected)
    # The record and the gain map of the flat field are on the page.
    assert "flatfield" in browser.find_element("id", "record").text
    assert browser.find_element("id", "gain").is_displayed()

    # A second step, then the profile saved and run by the tool.
    change(browser, lambda: browser.find_element("id", "add-step").click())
    choose_operation(browser, 2, "denoise")
    browser.find_element("id", "save").click()
    wait_for(browser, "return document.getElementById('saved').dataset.saved")
    saved = folder / "out" / "profile.json"
    assert [step["operation"] for step in json.loads(saved.read_text())["steps"]] == ["flatfield", "denoise"]
    command = browser.find_element("id", "command").get_attribute("value")
    assert command.startswith(f"kestimage run --profile {saved} ")
    chained = shown_pixels(browser)
    if TOOL:
        done = subprocess.run([TOOL, "run", "--profile", saved, coffee, "-o", tmp_path / "tool.png", "-q"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        np.testing.assert_array_equal(batch.read_image(tmp_path / "tool.png"), chained)

    # Apply to all: every frame written but the damaged one, which is named.
    browser.find_element("id", "apply").click()
    wait_for(browser, "return document.getElementById('summary').dataset.done")
    summary = browser.find_element("id", "summary").text
    assert "2 done, 1 failed" in summary and "damaged.jpg" in summary
    for name in ("coffee.png", "slide.png"):
        written = folder / "out" / name
        expected = kestimage.run_profile(batch.read_image(folder / "frames" / name), saved)
        np.testing.assert_array_equal(batch.read_image(written), expected)
        if TOOL:
            subprocess.run([TOOL, "run", "--profile", saved, folder / "frames" / name, "-o", tmp_path / name, "-q"], check=True)
            assert written.read_bytes() == (tmp_path / name).read_bytes()
    # Again: the outputs exist, and nothing is replaced unless the user says so.
    before = (folder / "out" / "coffee.png").stat().st_mtime_ns
    browser.execute_script("window.confirm = () => false")
    browser.find_element("id", "apply").click()
    wait_for(browser, "return document.getElementById('summary').textContent.includes('nothing written')")
    assert (folder / "out" / "coffee.png").stat().st_mtime_ns == before


def test_preview_timings_of_a_large_frame(browser, tmp_path, slide):
    """Option change to picture shown for a 2592 x 1944 frame, per operation
    (printed, and written to $KEST_VIEW_TIMINGS as JSON; not asserted)."""
    frames = tmp_path / "large"
    frames.mkdir()
    large = cv2.resize(np.ascontiguousarray(slide), (2592, 1944), interpolation=cv2.INTER_CUBIC)
    cv2.imwrite(str(frames / "large.png"), large)
    process, base, token = start_server(frames)
    try:
        open_page(browser, base, token)
        timings = {}
        for operation, option, values in [
            ("balance", "clip", ["230", "240"]),
            ("smooth", None, []),
            ("denoise", None, []),
            ("background", "background", ["200", "220"]),
            ("flatfield", "max_gain", ["3", "4"]),
        ]:
            choose_operation(browser, 1, operation)
            start = browser.execute_script("return kestView.timings.length")
            for _ in range(3):
                if option:
                    for value in values:
                        change(browser, lambda: set_option(browser, 1, option, value))
                else:
                    # Nothing to change: the same preview asked for again.
                    change(browser, lambda: browser.execute_script("document.querySelector('#full').dispatchEvent(new Event('change'))"))
            measured = browser.execute_script("return kestView.timings.slice(arguments[0])", start)
            timings[operation] = {
                "median_ms": round(statistics.median(t["ms"] for t in measured), 1),
                "server_ms": round(statistics.median(t["server_ms"] for t in measured), 1),
                "shown_width": measured[-1]["shown_width"],
                "count": len(measured),
            }
    finally:
        stop_server(process)
    print(json.dumps(timings, indent=1))
    if os.environ.get("KEST_VIEW_TIMINGS"):
        with open(os.environ["KEST_VIEW_TIMINGS"], "w") as file:
            json.dump({"frame": [2592, 1944], "cores": len(os.sched_getaffinity(0)), "operations": timings}, file, indent=1)


# ---------------------------------------------------------------------------
# The flat field of the frames


@pytest.fixture(scope="module")
def vignetted(tmp_path_factory, photo, slide):
    """Seven crops of the photograph and the slide under one radial fall-off,
    a damaged file and a frame of another size: (folder, the usable frames'
    paths)."""
    root = tmp_path_factory.mktemp("estimate")
    frames = root / "frames"
    frames.mkdir()
    y, x = np.mgrid[0:160, 0:200].astype(np.float32)
    field = 1 - 0.5 * (((x - 100) / 100) ** 2 + ((y - 80) / 80) ** 2) / 2
    paths = []
    for i, (source, top, left) in enumerate([(photo, 0, 0), (photo, 120, 300), (photo, 240, 100), (slide, 0, 0),
                                             (slide, 300, 250), (slide, 150, 40), (photo, 60, 390)]):  # fmt: skip
        crop = source[top : top + 160, left : left + 200].astype(np.float32)
        path = frames / f"frame{i}.png"
        cv2.imwrite(str(path), np.clip(crop * field[:, :, None] + 0.5, 0, 255).astype(np.uint8))
        paths.append(str(path))
    (frames / "zdamaged.png").write_bytes(b"\x89PNG\r\n\x1a\n not a whole PNG")
    cv2.imwrite(str(frames / "zsmall.png"), np.ascontiguousarray(photo[:64, :64]))
    return root, paths


def test_the_page_estimates_the_flat_field_of_its_frames_and_tries_it_on_them(browser, vignetted, tmp_path):
    root, paths = vignetted
    process, base, token = start_server(root / "frames", "-o", root / "out")
    try:
        # Only a plain .tif / .tiff name in the output folder.
        for name in ("../gain.tiff", "gain.json", "/tmp/gain.tiff"):
            status, _ = request(f"{base}/api/estimate?token={token}", {"save": True, "name": name})
            assert status == 403, name
        open_page(browser, base, token)
        browser.find_element("id", "estimate").click()
        wait_for(browser, "return document.getElementById('estimated').dataset.done === '1' && !kestView.busy")
        saved = root / "out" / "gain.tiff"
        assert browser.find_element("id", "estimated").get_attribute("data-saved") == str(saved)
        text = browser.find_element("id", "estimated").text
        assert "from 7 of 9 frames" in text and "zdamaged.png" in text and "zsmall.png" in text
        assert f"kestimage calibrate --estimate {root / 'frames'} -o {saved}" in text

        # The map is the package's estimate of the usable frames, and the
        # tool's from the same files.
        frames = [batch.read_image(p) for p in paths]
        expected = kestimage.estimate_flat_field(frames)
        np.testing.assert_array_equal(batch.read_gain_map(saved), expected.gain)
        if TOOL:
            done = subprocess.run([TOOL, "calibrate", "--estimate", *paths, "-o", tmp_path / "tool.tiff", "-q"], capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            np.testing.assert_array_equal(batch.read_gain_map(tmp_path / "tool.tiff"), expected.gain)
        # It found the fall-off (seven frames of two scenes: a part of it).
        gain = expected.gain.mean(axis=2)
        assert gain[[0, 0, -1, -1], [0, -1, 0, -1]].mean() / gain[80, 100] > 1.2

        # The map corrects the frames first, as an apply_gain step, and the
        # preview is the package's correction by it.
        steps = browser.execute_script("return kestView.steps.map((s) => ({operation: s.operation, resources: s.resources}))")
        assert steps[0] == {"operation": "apply_gain", "resources": {"gain": str(saved)}}
        profile = {"steps": browser.execute_script("return kestView.steps.map((s) => ({operation: s.operation, options: s.options, resources: s.resources}))")}
        shown = browser.execute_script("return kestView.current")
        np.testing.assert_array_equal(shown_pixels(browser), kestimage.run_profile(batch.read_image(shown), profile))

        # Again: the map exists and is replaced only when the user says so.
        before = saved.stat().st_mtime_ns
        browser.execute_script("window.confirm = () => false")
        browser.find_element("id", "estimate").click()
        wait_for(browser, "return document.getElementById('estimated').textContent.includes('nothing written')")
        assert saved.stat().st_mtime_ns == before
    finally:
        stop_server(process)


def test_the_estimate_takes_no_more_frames_than_its_memory_holds(vignetted, monkeypatch):
    from kestimage.view import _server

    root, paths = vignetted
    viewer = _server.Viewer([str(root / "frames")], None)
    one = batch.read_image(paths[0]).nbytes
    monkeypatch.setattr(_server, "ESTIMATE_BYTES", 3 * one + one // 2)
    estimate, used, left_out, _ = _server._estimate(viewer, False)
    # Three of the nine, spread evenly: the first, the middle and the last,
    # the small frame, which is left out and named.
    assert used == [paths[0], paths[4]] and list(left_out) == ["zsmall.png"]
    assert estimate.brightness.shape[0] == 2
