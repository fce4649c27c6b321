#!/usr/bin/python3
"""The client module (clients/js/orvo-client.js) on a page served over https from an address the
browser is told is public, in headless Chromium or Firefox ESR, against the running agent.

The page (client-page/index.html beside the module) runs the module's steps one at a time; this
program prints a line "STEP <name>" as each begins and, at the end, "RESULT <json>" with what each
answered: the value, or the typed error's class, code and words. Whoever runs it answers the
agent's dialogs meanwhile and judges the results.

Usage: client_module_check.py <chromium|firefox> <page port> <granted|none|denied> <websocket|http>
Environment: ORVO_HTTP, ORVO_WS (the agent's addresses), ORVO_CLIENT_MODULE, ORVO_WORK (a folder of
its own), ORVO_TEST_TIME_SCALE (the tests' time factor), ORVO_SIGN (JSON: the text and the sign
options; absent: no signature). Exit 77 when the browser cannot run here.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys

import bank_page_check


async def run(browser, page_port, permission, transport, scale):
    kind = browser.kind
    origin = "https://127.0.0.1:%d" % page_port
    results = {}
    try:
        if kind == "chromium":
            browser.session = await bank_page_check.cdp.Session.open(browser.process.browser_url)
            if permission == "granted":
                await browser.session.send("Browser.grantPermissions",
                                           {"permissions": ["loopbackNetwork"], "origin": origin})
            page = await browser.session.new_page(origin + "/index.html", ready="!!window.clientPage")
        else:
            browser.session = await bank_page_check.bidi.Session.open(browser.process.url)
            if permission != "none":
                await browser.session.set_permission("loopback-network", permission, origin)
            page = await browser.session.new_page(origin + "/index.html")
        results["permission"] = await page.evaluate("clientPage.permission()")
        # Only the transport under test; its getVersion finds the agent.
        options = {"transports": [transport], "httpURL": os.environ["ORVO_HTTP"],
                   "webSocketURLs": [os.environ["ORVO_WS"]], "findTimeoutMs": int(3000 * scale)}
        await page.evaluate("clientPage.start(%s)" % json.dumps(options))
        steps = [("getVersion", "clientPage.getVersion()")]
        if permission == "granted":
            steps.append(("getCertificates", "clientPage.getCertificates()"))
            if "ORVO_SIGN" in os.environ:
                signing = json.loads(os.environ["ORVO_SIGN"])
                steps.append(("sign", "clientPage.sign(%s, %s)" % (json.dumps(signing["text"]),
                                                                  json.dumps(signing["options"]))))
        for name, expression in steps:
            print("STEP " + name, flush=True)
            # Dialogs wait for a person: the answering side has its own deadlines.
            results[name] = await page.evaluate(expression, timeout=180 * scale)
            if not results[name]["ok"]:
                break
    finally:
        await browser.close()
    return results


def main():
    kind, page_port, permission, transport = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    work = os.environ["ORVO_WORK"]
    scale = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
    site = os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "client-page", "index.html"), site)
    shutil.copy(os.environ["ORVO_CLIENT_MODULE"], os.path.join(site, "orvo-client.js"))
    server = bank_page_check.serve_page(site, page_port, work)
    try:
        # Started once: a browser that cannot start here skips the check.
        try:
            browser = bank_page_check.Browser(kind, page_port, work)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            print("%s cannot run here: %s" % (kind, error), flush=True)
            return 77
        results = asyncio.run(run(browser, page_port, permission, transport, scale))
    finally:
        server.shutdown()
    print("RESULT " + json.dumps(results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
