#!/usr/bin/env python3
"""Usage: firefox_opens.py <remote port> <url>. Over WebDriver BiDi, has an already running Firefox
(its own profile, as the user left it) open the url in a new tab. Exit 0 when the page came and
holds the agent's answer, 1 when Firefox showed a certificate error instead, 2 on anything else."""

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api"))
import bidi  # noqa: E402


async def main(port, url):
    session = await bidi.Session.open("ws://127.0.0.1:%s/session" % port, timeout=90)
    try:
        created = await session.send("browsingContext.create", {"type": "tab"})
        page = bidi.Page(session, created["context"])
        try:
            await session.send("browsingContext.navigate", {"context": page.context, "url": url, "wait": "complete"})
        except RuntimeError as error:
            # Firefox reports the error page it reached; the page itself says which.
            print("navigate: %s" % error)
        shown = await page.evaluate("document.documentURI")
        text = await page.evaluate("document.body ? document.body.textContent : ''")
        print("%s: %s" % (shown, " ".join(text.split())[:200]))
        if shown.startswith("about:certerror") or shown.startswith("about:neterror"):
            return 1
        return 0 if shown.startswith("https:") and "version" in text else 2
    finally:
        await session.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
