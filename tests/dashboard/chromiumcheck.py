#!/usr/bin/env python3
"""Loads the dashboard in headless Chromium over the DevTools pipe and reports
what the page drew, every request it made and every connection that reached
the refusing proxy, as one JSON object on the last line of standard output.

Between the first look and the next it prints READY and waits for one line on
standard input: the id of a document the caller has just stored, which the
live tail must then show. Last it may load the page once more with filters
in its address (--filtered).

Chromium may reach nothing but this machine: every host name resolves to
nothing (the loopback address excepted), every proxied request goes to a
loopback port that answers none, and its own background services are off.
"""
import argparse
import base64
import fcntl
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


class RefusingProxy:
    """A loopback port that records the first line of each connection and closes it."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.hits = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            conn.settimeout(2)
            try:
                first = conn.recv(1024).split(b"\r\n", 1)[0].decode("latin-1")
            except OSError:
                first = ""
            with self.lock:
                self.hits.append(first)
            conn.close()


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise EOFError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)


def pipe_ends(commands, answers):
    """In the child: Chromium reads commands from fd 3 and writes answers to fd 4."""
    commands = fcntl.fcntl(commands, fcntl.F_DUPFD, 10)
    answers = fcntl.fcntl(answers, fcntl.F_DUPFD, 10)
    os.dup2(commands, 3)
    os.dup2(answers, 4)


def chromium_flags(user_data_dir, proxy_port):
    flags = [
        "--headless",
        f"--user-data-dir={user_data_dir}",
        "--remote-debugging-pipe",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        f"--proxy-server=http://127.0.0.1:{proxy_port}",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--metrics-recording-only",
        "--no-pings",
        "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
        "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions,PrivacySandboxSettings4,"
        "NetworkTimeServiceQuerying,ChromeWhatsNewUI,SafeBrowsing",
        "--password-store=basic",
        "--use-mock-keychain",
        "--disable-gpu",
        "--hide-scrollbars",
        "--mute-audio",
        "--window-size=1400,1900",
        "about:blank",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return flags


def evaluate(tools, session, expression):
    result = tools.call("Runtime.evaluate",
                        {"expression": expression, "returnByValue": True, "awaitPromise": True},
                        session)
    return result.get("result", {}).get("value")


def wait_for(tools, session, expression, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = evaluate(tools, session, expression)
        if value:
            return value
        time.sleep(0.1)
    return None


PAGE_STATE = r"""
(() => {
  const charts = {};
  for (const canvas of document.querySelectorAll('canvas')) {
    const chart = window.Chart ? Chart.getChart(canvas) : undefined;
    charts[canvas.id] = {
      drawn: !!chart && canvas.width > 0 && canvas.height > 0,
      type: chart ? chart.config.type : null,
      labels: JSON.parse(canvas.dataset.labels || 'null'),
      values: JSON.parse(canvas.dataset.values || 'null'),
    };
  }
  const tiles = {};
  for (const tile of document.querySelectorAll('.tile .value')) tiles[tile.id] = tile.dataset.value;
  const corefuncs = [...document.querySelectorAll('#corefuncs tbody tr')].map(
      (row) => ({name: row.dataset.name, completed: row.dataset.completed, meanMs: row.dataset.meanMs}));
  const tail = [...document.querySelectorAll('#tail tbody tr')].map((row) => row.dataset.id);
  return {state: document.body.dataset.state, status: document.getElementById('status').textContent,
          product: document.getElementById('product').value,
          charts, tiles, corefuncs, tail};
})()
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--filtered", default="", help="a query string to load the page with last")
    args = parser.parse_args()

    proxy = RefusingProxy()
    report = {"requests": [], "failed": [], "console": []}
    with tempfile.TemporaryDirectory(prefix="qra-chromium-") as profile:
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["HOME"] = profile
        browser = subprocess.Popen(
            [args.chromium] + chromium_flags(os.path.join(profile, "data"), proxy.port),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(profile, "chromium.log"), "w"), env=env,
            close_fds=False, preexec_fn=lambda: pipe_ends(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        tools = DevTools(to_browser_w, from_browser_r)
        try:
            target = tools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = tools.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
            tools.call("Network.enable", {}, session)
            tools.call("Runtime.enable", {}, session)
            tools.call("Page.enable", {}, session)
            tools.call("Emulation.setDeviceMetricsOverride",
                       {"width": 1400, "height": 1900, "deviceScaleFactor": 1, "mobile": False},
                       session)
            tools.call("Page.navigate", {"url": args.url}, session)
            wait_for(tools, session,
                     "document.body && ['ready','error'].includes(document.body.dataset.state)", 30)
            report["first"] = evaluate(tools, session, PAGE_STATE)

            print("READY", flush=True)
            stored = sys.stdin.readline().strip()
            if stored:
                report["tailShowed"] = wait_for(
                    tools, session,
                    "(() => { const row = document.querySelector('#tail tbody tr');"
                    f" return row && row.dataset.id === {json.dumps(stored)}; }})()", 15) is True
            report["last"] = evaluate(tools, session, PAGE_STATE)
            shot = tools.call("Page.captureScreenshot",
                              {"format": "png", "captureBeyondViewport": True}, session)
            with open(args.screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
            if args.filtered:
                # The filters as a link gives them: the page reads them from its address.
                tools.call("Page.navigate", {"url": args.url + args.filtered}, session)
                wait_for(tools, session, "document.body && location.search !== ''"
                         " && ['ready','error'].includes(document.body.dataset.state)", 30)
                report["filtered"] = evaluate(tools, session, PAGE_STATE)
            try:
                tools.call("Browser.close", timeout=5)
            except (EOFError, TimeoutError, RuntimeError):
                pass
        finally:
            try:
                browser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
        for event in tools.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Network.requestWillBeSent":
                report["requests"].append(params["request"]["url"])
            elif method == "Network.loadingFailed":
                report["failed"].append(params.get("errorText", ""))
            elif method == "Runtime.consoleAPICalled":
                report["console"].append(" ".join(str(a.get("value", a.get("description", "")))
                                                  for a in params.get("args", [])))
            elif method == "Runtime.exceptionThrown":
                report["console"].append(params["exceptionDetails"].get("text", "exception"))
    with proxy.lock:
        report["proxyHits"] = list(proxy.hits)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
