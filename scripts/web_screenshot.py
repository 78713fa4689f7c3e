"""Makes docs/web.png: the pricing model's live page after a few edits, in headless Chromium.

Run from the repository root: .venv/bin/python scripts/web_screenshot.py
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from playwright.sync_api import expect, sync_playwright  # noqa: E402
from web_server import CHROMIUM, web_server  # noqa: E402


def main() -> None:
    with web_server("examples.pricing.web_app", "--title", "vorn: pricing") as url, sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1360, "height": 760})
        page.goto(url)
        expect(page.locator("#status")).to_have_text("connected")
        for field, text in [("Bond/XS0002.coupon", "0.035"), ("Bond/XS0003.coupon", "0.3")]:
            box = page.locator(f'tr[data-field="{field}"] input')
            box.fill(text)
            box.press("Enter")
        expect(page.locator('tr[data-field="Bond/XS0003.coupon"] td.error')).not_to_be_empty()
        page.wait_for_timeout(1500)  # the change highlight fades
        page.screenshot(path=str(ROOT / "docs" / "web.png"), full_page=True)
        browser.close()


if __name__ == "__main__":
    main()
