"""rodvolt serve in a real browser: Debian's headless Chromium, driven by
Selenium through Debian's chromedriver, loads the page from a server on
127.0.0.1, changes m/z and sees the library's voltages for it."""

import os
import shutil
import time

import pytest

# Under the sanitizers the interpreter runs with ASan's runtime preloaded,
# and the browser and its driver, started from it, inherit it and abort: the
# page is tested in the normal run, the C++ under it in both.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("the browser cannot start with the sanitizer's runtime preloaded",
                allow_module_level=True)

pytest.importorskip("panel", reason="rodvolt serve needs the 'serve' extra (Panel)")
webdriver = pytest.importorskip("selenium.webdriver",
                                reason="the browser test needs selenium (the 'test' extra)")

import rodvolt_tools  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from test_serve import free_port, start_server  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None or DRIVER is None,
    reason="needs Debian's chromium and chromium-driver (apt-get install chromium "
           "chromium-driver; scripts/dev.sh installs them)")

# Bokeh draws its widgets in shadow roots: search through them.
DEEP = """
const [selector, text] = arguments;
function* walk(root) {
  for (const el of root.querySelectorAll('*')) {
    yield el;
    if (el.shadowRoot) yield* walk(el.shadowRoot);
  }
}
for (const el of walk(document)) {
  if (!el.matches(selector)) continue;
  if (text === null || el.textContent.trim() === text) return el;
}
return null;
"""

# The input a label names: Bokeh puts both in one widget's shadow root.
INPUT_OF = """
const label = arguments[0];
return label.parentNode.querySelector('input');
"""


def find(driver, selector, text=None, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        element = driver.execute_script(DEEP, selector, text)
        if element is not None:
            return element
        time.sleep(0.1)
    raise AssertionError(f"no {selector} {text or ''} on the page")


def shown(driver, name, differs_from=None, timeout=30.0):
    """The number the page shows as `name`, once it is not `differs_from`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        element = driver.execute_script(DEEP, f"span[data-name='{name}']", None)
        try:
            value = None if element is None else float(element.text)
        except StaleElementReferenceException:
            value = None  # the numbers were re-rendered under us: read again
        if value is not None and value != differs_from:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{name} did not change from {differs_from}")


# Bokeh renders the page's numbers before every view has finished wiring
# its events; keys typed in that moment reach the field but not the server.
IDLE = """
const docs = (window.Bokeh && Bokeh.documents) || [];
return docs.length > 0 && docs.every(d => d.is_idle);
"""


def wait_idle(driver, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if driver.execute_script(IDLE):
            return
        time.sleep(0.05)
    raise AssertionError("the page's document never became idle")


def type_into(driver, label, text):
    """Type `text` over what the field `label` holds, as a user does: in front
    of the old value, which is then deleted, and Enter (the field sends its
    value on Enter). A field that shows other than `text` afterwards lost
    keys to a busy page, and is typed into again."""
    for _ in range(3):
        wait_idle(driver)
        try:
            field = driver.execute_script(INPUT_OF, find(driver, "label", label))
            old = len(field.get_attribute("value"))
            field.send_keys(Keys.HOME, text, *[Keys.DELETE] * old, "\n")
            wait_idle(driver)
            if field.get_attribute("value") == text:
                return
        except StaleElementReferenceException:
            continue
    raise AssertionError(f"the field {label} does not take {text!r}")


def click(driver, selector, text, timeout=30.0):
    """Click the element, found again if the page re-rendered it between
    finding and clicking."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            find(driver, selector, text, timeout).click()
            return
        except StaleElementReferenceException:
            if time.monotonic() > deadline:
                raise


def status_of(driver, text, timeout=60.0):
    find(driver, "p[role='status']", text, timeout)


@pytest.fixture
def page(request):
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    port = free_port()
    server = start_server(port, *getattr(request, "param", ()))
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                 "--disable-dev-shm-usage"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    try:
        driver.get(f"http://127.0.0.1:{port}/")
        yield driver, port
    finally:
        driver.quit()
        server.kill()
        server.wait()
        server.stderr.close()


def test_changing_mz_shows_the_library_s_voltages(page):
    driver, port = page
    before = shown(driver, "rf_voltage_v")
    type_into(driver, "m/z", "1234.5")
    rf = shown(driver, "rf_voltage_v", differs_from=before)
    point = rodvolt_tools.voltages(4.0, 1234.5, 200.0, 1.0)
    assert rf == point.rf_voltage_v
    assert shown(driver, "dc_voltage_v") == point.dc_voltage_v
    # The command shown for it names the new m/z.
    command = driver.execute_script(INPUT_OF.replace("'input'", "'textarea'"),
                                    find(driver, "label", "Copy as command"))
    assert "--mz 1234.5" in command.get_attribute("value")
    # Everything the page loaded came from its own server: it works offline.
    origins = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).host)")
    assert origins and set(origins) <= {f"127.0.0.1:{port}"}

    # A small peak runs to the end and shows its numbers beside the plot.
    click(driver, "div.bk-tab", "Peak")
    click(driver, "button", "Run")
    status_of(driver, "done")
    assert shown(driver, "peak-resolution_fwhm") > 0.0
    work = shown(driver, "peak-ion_cycles")
    # A long one is cancelled and the page says so; the run after it shows
    # its own numbers: a quarter of the first run's work, for 500 ions
    # instead of 2000.
    type_into(driver, "ions", "2000000")
    click(driver, "button", "Run")
    status_of(driver, "running…")
    click(driver, "button", "Cancel")
    status_of(driver, "cancelled")
    type_into(driver, "ions", "500")
    click(driver, "button", "Run")
    status_of(driver, "done")
    assert shown(driver, "peak-ion_cycles", differs_from=work) == pytest.approx(work / 4,
                                                                               rel=1e-12)


def test_an_emptied_field_never_turns_into_nan_and_says_so_beside_it(page):
    driver, _ = page
    shown(driver, "rf_voltage_v")
    wait_idle(driver)
    field = driver.execute_script(INPUT_OF, find(driver, "label", "m/z"))
    seen = []

    def watch(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            seen.append(field.get_attribute("value"))
            time.sleep(0.02)

    # Emptied and sent, as a user clears a field before typing a new value.
    field.send_keys(Keys.END, *[Keys.BACKSPACE] * len(field.get_attribute("value")), "\n")
    message = find(driver, "p#error-mz", "m/z: give a number")
    assert message.get_attribute("role") == "alert"
    assert message.get_attribute("data-for") == "m/z"
    # Shown, and right under the field it is about.
    box = ("const r = arguments[0].getBoundingClientRect(); "
           "return [r.left, r.top, r.bottom, r.height];")
    left, _, bottom, _ = driver.execute_script(box, field)
    m_left, m_top, _, m_height = driver.execute_script(box, message)
    assert m_height > 0 and 0 <= m_top - bottom < 30 and abs(m_left - left) < 30
    # Nothing is computed from it: the numbers are gone, and no other
    # message stands in for the field's.
    assert driver.execute_script(DEEP, "span[data-name='rf_voltage_v']", None) is None
    watch(1.0)
    # A new value typed key by key into the empty field.
    for key in "750":
        field.send_keys(key)
        watch(0.2)
    field.send_keys("\n")
    # The page answers each key (7, 75, 750); the last answer is 750's.
    point = rodvolt_tools.voltages(4.0, 750.0, 200.0, 1.0)
    deadline = time.monotonic() + 30
    while shown(driver, "rf_voltage_v") != point.rf_voltage_v:
        assert time.monotonic() < deadline, "the page never showed 750's voltages"
        time.sleep(0.05)
    watch(0.5)
    assert all("nan" not in value.lower() for value in seen), set(seen)
    assert seen[0] == "" and seen[-1] == "750"
    # Good again: the message is gone.
    deadline = time.monotonic() + 10
    while driver.execute_script(DEEP, "p#error-mz", None) is not None:
        assert time.monotonic() < deadline, "the message stayed beside a good m/z"
        time.sleep(0.05)


def test_zone_2_shows_the_library_s_voltages_and_draws_the_zone(page):
    from rodvolt_tools import stability
    from selenium.webdriver.support.ui import Select

    driver, _ = page
    before = shown(driver, "rf_voltage_v")
    wait_idle(driver)
    select = driver.execute_script(INPUT_OF.replace("'input'", "'select'"),
                                   find(driver, "label", "zone"))
    Select(select).select_by_visible_text("2")
    point = stability.voltages(4.0, 500.0, 200.0, 1.0, zone=2)
    assert shown(driver, "rf_voltage_v", differs_from=before) == point.rf_voltage_v
    for name in ("dc_voltage_v", "beta_x", "beta_y", "secular_frequency_x_khz"):
        assert shown(driver, name) == getattr(point, name), name
    command = driver.execute_script(INPUT_OF.replace("'input'", "'textarea'"),
                                    find(driver, "label", "Copy as command"))
    assert "--zone 2" in command.get_attribute("value")
    # The diagram is the zone's, in the Mathieu plane (the axes' labels
    # are drawn on the canvas: read from the plot's models).
    labels = ("return [...Bokeh.documents[0].all_models]"
              ".filter(m => m.axis_label !== undefined).map(m => m.axis_label)")
    deadline = time.monotonic() + 10
    while "Mathieu q" not in driver.execute_script(labels):
        assert time.monotonic() < deadline, driver.execute_script(labels)
        time.sleep(0.05)
    # A waveform without a zone 2: the library's line beside the waveform
    # field, and no numbers.
    type_into(driver, "waveform", "rectangular:0.4,0.2,0.4")
    find(driver, "p#error-zone", "zone 2 is not offered for a rectangular wave: its zone is 1")
    deadline = time.monotonic() + 10
    while driver.execute_script(DEEP, "span[data-name='rf_voltage_v']", None) is not None:
        assert time.monotonic() < deadline, "numbers stayed beside a refused drive"
        time.sleep(0.05)


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
BENCH = os.path.abspath(os.path.join(EXAMPLES, "bench.toml"))
SCANS = [os.path.abspath(os.path.join(EXAMPLES, "calibration", f"pftba_{k}.csv"))
         for k in (69, 219, 502)]


def upload(driver, paths):
    wait_idle(driver)
    field = find(driver, "input[type='file']")
    # A multiple file input adds what it is sent to what it holds: emptied
    # first, as a new choice in the browser's dialog replaces the old.
    driver.execute_script("arguments[0].value = ''", field)
    field.send_keys("\n".join(paths))


@pytest.mark.parametrize("page", [("--filter", BENCH)], indirect=True)
def test_a_bad_scan_is_told_and_a_good_one_fits_as_the_command_does(page, tmp_path):
    import json
    import subprocess
    import sys

    driver, _ = page
    shown(driver, "rf_voltage_v")
    click(driver, "div.bk-tab", "Calibration")
    bad = tmp_path / "bad.csv"
    bad.write_text("rf_voltage_v,dc_voltage_v\n1,2\n")
    upload(driver, [str(bad)])
    message = find(driver, "p#error-scan",
                   "bad.csv: column intensity: missing from the header (line 1)")
    assert message.get_attribute("role") == "alert"
    upload(driver, SCANS)
    deadline = time.monotonic() + 30
    while driver.execute_script(DEEP, "p#error-scan", None) is not None:
        assert time.monotonic() < deadline, "the bad scan's message stayed"
        time.sleep(0.05)
    type_into(driver, "calibrant m/z", "68.995 218.9856 501.9711")
    click(driver, "button", "Calibrate")
    status_of(driver, "calibrated")
    out = subprocess.run(
        [sys.executable, "-m", "rodvolt_tools", "calibrate", "--filter", BENCH, "--scan",
         *SCANS, "--calibrant-mz", "68.995", "218.9856", "501.9711", "--format", "json"],
        capture_output=True, text=True, check=True).stdout
    record = json.loads(out)
    for name in ("gain", "gain_error", "rf_offset_v", "rf_offset_v_error", "rms_residual_ppm",
                 "rms_residual_ppm_before"):
        assert shown(driver, f"cal-{name}") == record[name], name
    for k, peak in enumerate(record["peaks"]):
        assert shown(driver, f"cal-centre_mz-{k}") == peak["centre_mz"]
        assert shown(driver, f"cal-residual_ppm-{k}") == peak["residual_ppm"]
    command = driver.execute_script(INPUT_OF.replace("'input'", "'textarea'"),
                                    find(driver, "label", "Copy as command (calibrate)"))
    assert command.get_attribute("value").startswith(
        "rodvolt calibrate --filter profile.toml --scan pftba_69.csv pftba_219.csv "
        "pftba_502.csv --calibrant-mz 68.995 218.9856 501.9711")
