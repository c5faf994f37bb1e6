#!/usr/bin/env python3
"""Drives headless Chromium over the DevTools pipe for the dashboard's browser
test: one JSON command a line on standard input, one JSON answer a line on
standard output ({"ok": true, ...} or {"ok": false, "error": "..."}).

Commands ("do"): navigate (url), eval (js; promises are awaited), wait (js,
seconds: until the value is truthy, else null), viewport (width, height,
mobile), click (x, y: a real mouse click), downloads (path: where downloads
go), screenshot (path; whole: false for the viewport alone), log (what happened since the last log: requests,
responses, console errors, connections at the refusing proxy), quit.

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

    def call(self, method, params=None, session=None, timeout=60):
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
        "--window-size=1400,1000",
        "about:blank",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return flags


def evaluate(tools, session, expression):
    result = tools.call("Runtime.evaluate",
                        {"expression": expression, "returnByValue": True, "awaitPromise": True},
                        session)
    if "exceptionDetails" in result:
        details = result["exceptionDetails"]
        raise RuntimeError(details.get("exception", {}).get("description", details.get("text")))
    return result.get("result", {}).get("value")


def wait_for(tools, session, expression, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = evaluate(tools, session, expression)
        if value:
            return value
        time.sleep(0.1)
    return None


def take_log(tools, proxy):
    """What happened since the last call, in the order Chromium told it."""
    log = {"requests": [], "responses": [], "console": [], "proxyHits": []}
    for event in tools.events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.requestWillBeSent":
            log["requests"].append(params["request"]["url"])
            log.setdefault("order", []).append("sent " + params["request"]["url"])
        elif method == "Network.responseReceived":
            response = params["response"]
            log["responses"].append({"url": response["url"], "status": response["status"],
                                     "type": response.get("mimeType", "")})
            log.setdefault("order", []).append("answered " + response["url"])
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            log["console"].append(" ".join(str(a.get("value", a.get("description", "")))
                                           for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            log["console"].append(details.get("exception", {}).get("description",
                                                                  details.get("text", "exception")))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            entry = params["entry"]
            log["console"].append(entry.get("text", "") + " " + entry.get("url", ""))
    tools.events.clear()
    with proxy.lock:
        log["proxyHits"] = list(proxy.hits)
        proxy.hits.clear()
    return log


def run(tools, session, proxy, command):
    what = command["do"]
    if what == "navigate":
        tools.call("Page.navigate", {"url": command["url"]}, session)
        return {}
    if what == "eval":
        return {"value": evaluate(tools, session, command["js"])}
    if what == "wait":
        return {"value": wait_for(tools, session, command["js"], command.get("seconds", 30))}
    if what == "viewport":
        tools.call("Emulation.setDeviceMetricsOverride",
                   {"width": command["width"], "height": command["height"], "deviceScaleFactor": 1,
                    "mobile": command.get("mobile", False)}, session)
        return {}
    if what == "scripts":
        tools.call("Emulation.setScriptExecutionDisabled", {"value": not command["on"]}, session)
        return {}
    if what == "click":
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            tools.call("Input.dispatchMouseEvent",
                       {"type": kind, "x": command["x"], "y": command["y"], "button": "left",
                        "clickCount": 0 if kind == "mouseMoved" else 1}, session)
        return {}
    if what == "downloads":
        tools.call("Browser.setDownloadBehavior",
                   {"behavior": "allow", "downloadPath": command["path"], "eventsEnabled": True})
        return {}
    if what == "screenshot":
        shot = tools.call("Page.captureScreenshot",
                          {"format": "png", "captureBeyondViewport": command.get("whole", True)},
                          session)
        with open(command["path"], "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        return {}
    if what == "log":
        evaluate(tools, session, "1")  # takes in the events Chromium sent so far
        return {"log": take_log(tools, proxy)}
    raise RuntimeError(f"no such command: {what}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", required=True)
    args = parser.parse_args()

    proxy = RefusingProxy()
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
            for domain in ("Network", "Runtime", "Page", "Log"):
                tools.call(domain + ".enable", {}, session)
            tools.call("Emulation.setDeviceMetricsOverride",
                       {"width": 1400, "height": 1000, "deviceScaleFactor": 1, "mobile": False},
                       session)
            print(json.dumps({"ok": True, "started": True}), flush=True)
            for line in sys.stdin:
                if not line.strip():
                    continue
                command = json.loads(line)
                if command["do"] == "quit":
                    break
                try:
                    answer = run(tools, session, proxy, command)
                    answer["ok"] = True
                except (RuntimeError, TimeoutError, KeyError) as error:
                    answer = {"ok": False, "error": str(error)}
                print(json.dumps(answer), flush=True)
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


if __name__ == "__main__":
    main()
