// The launcher page's layout at the window's default and minimum sizes, with screenshots for a
// person to look at.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  emit,
  noLauncherUpdate,
  openLauncher,
  screenshot,
  settle,
  startBrowser,
  startServer,
  stateView,
  updatePlan,
  upToDatePlan,
  waitForHeld,
  waitForText,
} from "./support.mjs";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const LONG_NOTES = Array.from(
  { length: 80 },
  (_, index) => `Line ${index + 1}: the harbour district, its ferries and the lighthouse keeper's quests.`,
).join("\n");

const SIZES = [
  { width: 1080, height: 660, rail: 268, mainButton: 208, narrow: false },
  { width: 940, height: 600, rail: 210, mainButton: 150, narrow: true },
];

// Rectangles of the regions that must stay on screen, read in one go.
function measure() {
  const box = (selector) => {
    const rect = document.querySelector(selector).getBoundingClientRect();
    return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, width: rect.width, height: rect.height };
  };
  const hit = (selector) => {
    const rect = document.querySelector(selector).getBoundingClientRect();
    const found = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    return Boolean(found && document.querySelector(selector).contains(found));
  };
  const notes = document.querySelector(".notes");
  return {
    viewport: { width: innerWidth, height: innerHeight },
    page: {
      scrollWidth: document.documentElement.scrollWidth,
      scrollHeight: document.documentElement.scrollHeight,
      scrollY,
      bodyScrollTop: document.body.scrollTop,
    },
    rail: box(".rail"),
    actionBar: box(".action-bar"),
    cancel: box("#cancel-btn"),
    play: box("#play-btn"),
    cancelHit: hit("#cancel-btn"),
    playHit: hit("#play-btn"),
    notes: { scrollHeight: notes.scrollHeight, clientHeight: notes.clientHeight, scrollTop: notes.scrollTop },
  };
}

function assertInside(inner, outer, what) {
  assert.ok(
    inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5 &&
      inner.right <= outer.right + 0.5 && inner.bottom <= outer.bottom + 0.5,
    `${what}: ${JSON.stringify(inner)} lies outside ${JSON.stringify(outer)}`,
  );
}

describe("layout", () => {
  for (const size of SIZES) {
    it(`keeps the action bar on screen and scrolls only the notes at ${size.width} × ${size.height}`, async () => {
      const { page, seen } = await openLauncher(
        browser.context,
        server,
        {
          get_state: [{ ok: stateView() }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ ok: updatePlan({ notes: LONG_NOTES, download_bytes: 734_003_200, full_bytes: 2_147_483_648 }, 214) }],
          apply_update: [{ hold: true }],
        },
        { viewport: { width: size.width, height: size.height } },
      );
      try {
        await waitForText(page, "#play-btn", "Update");
        await page.evaluate(() => document.fonts.ready);
        await screenshot(page, `launcher-${size.width}x${size.height}-update`);

        await page.click("#play-btn");
        await waitForHeld(page, "apply_update");
        await emit(page, "brimvale://progress", {
          phase: "patch",
          file: "data/regions/harbour/textures/lighthouse_keeper_quarters_diffuse_4k.pak",
          index: 12,
          total: 214,
          bytes_done: 301_989_888,
          bytes_total: 734_003_200,
          percent: 41.14,
        });
        await settle(page);

        const viewport = { left: 0, top: 0, right: size.width, bottom: size.height };
        let box = await page.evaluate(measure);
        assert.equal(box.page.scrollWidth, size.width);
        assert.equal(box.page.scrollHeight, size.height);
        assert.equal(Math.round(box.rail.width), size.rail);
        assert.ok(box.play.width >= size.mainButton, `main button ${box.play.width} px wide`);
        assertInside(box.actionBar, viewport, "action bar");
        assertInside(box.cancel, box.actionBar, "cancel button");
        assertInside(box.play, box.actionBar, "main button");
        assert.ok(box.cancelHit && box.playHit, "both buttons take clicks at their centres");
        assert.ok(box.notes.scrollHeight > box.notes.clientHeight, "long notes overflow their pane");
        await screenshot(page, `launcher-${size.width}x${size.height}-updating`);

        // The wheel scrolls the notes pane, never the page, and the action bar stays put.
        await page.mouse.move(size.width / 2, box.actionBar.top - 80);
        for (let turn = 0; turn < 40; turn += 1) {
          await page.mouse.wheel(0, 400);
        }
        await page.waitForFunction(() => {
          const notes = document.querySelector(".notes");
          return notes.scrollTop + notes.clientHeight >= notes.scrollHeight - 1;
        });
        const scrolled = await page.evaluate(measure);
        assert.ok(scrolled.notes.scrollTop > 0, "the notes pane scrolled");
        assert.equal(scrolled.page.scrollY, 0);
        assert.equal(scrolled.page.bodyScrollTop, 0);
        assert.deepEqual(scrolled.actionBar, box.actionBar);
        await screenshot(page, `launcher-${size.width}x${size.height}-notes-scrolled`);

        // The dialog fits the window; its form scrolls inside when it has to.
        await page.click("#open-settings");
        box = await page.evaluate(() => {
          const rect = document.getElementById("settings-dialog").getBoundingClientRect();
          const form = document.getElementById("settings-form");
          return {
            dialog: { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, width: rect.width },
            formScrolls: form.scrollHeight > form.clientHeight,
            formHeight: form.clientHeight,
          };
        });
        assertInside(box.dialog, viewport, "settings dialog");
        assert.equal(Math.round(box.dialog.width), Math.min(620, Math.floor(size.width * 0.92)));
        assert.ok(box.formHeight <= size.height * 0.88 + 1);
        await screenshot(page, `settings-${size.width}x${size.height}`);
        await page.$eval("#settings-form", (form) => {
          form.scrollTop = form.scrollHeight;
        });
        await screenshot(page, `settings-${size.width}x${size.height}-bottom`);
        assert.deepEqual(seen.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  for (const size of SIZES) {
    it(`fits offline play beside the main button and the in-page question at ${size.width} × ${size.height}`, async () => {
      const { page, seen } = await openLauncher(
        browser.context,
        server,
        {
          get_state: [{ ok: stateView({ installed_version: "1.14.0-ptr.12", playable: true }) }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ err: { kind: "network", message: "network: Could not resolve host: dist.brimvale.example" } }],
          repair_install: [{ ok: null }],
        },
        { viewport: { width: size.width, height: size.height } },
      );
      try {
        await waitForText(page, "#offline-btn", "Play 1.14.0-ptr.12 offline");
        await page.evaluate(() => document.fonts.ready);
        const box = await page.evaluate(() => {
          const rect = (selector) => {
            const r = document.querySelector(selector).getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          };
          const hit = (selector) => {
            const r = document.querySelector(selector).getBoundingClientRect();
            return document.querySelector(selector).contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
          };
          return {
            bar: rect(".action-bar"), status: rect(".status"), offline: rect("#offline-btn"), play: rect("#play-btn"),
            hits: [hit("#offline-btn"), hit("#play-btn")],
          };
        });
        assertInside(box.offline, box.bar, "offline button");
        assertInside(box.play, box.bar, "main button");
        assert.ok(box.status.right <= box.offline.left && box.offline.right <= box.play.left, JSON.stringify(box));
        assert.deepEqual(box.hits, [true, true]);
        await screenshot(page, `launcher-${size.width}x${size.height}-offline`);

        await page.click("#open-settings");
        await page.click("#repair-btn");
        const ask = await page.$eval("#ask-dialog", (node) => {
          const r = node.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        });
        assertInside(ask, { left: 0, top: 0, right: size.width, bottom: size.height }, "question");
        await screenshot(page, `question-${size.width}x${size.height}`);
        assert.deepEqual(seen.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  it("shows the error banner and the play state", async () => {
    const { page } = await openLauncher(
      browser.context,
      server,
      {
        get_state: [{ ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: upToDatePlan({ notes: "Harbour district opens.\n\nFaster loading on older disks." }) }],
        launch_game: [{ err: { kind: "io", message: "io error at /home/player/.local/share/Brimvale/client/stable/Brimvale: permission denied" } }],
      },
    );
    try {
      await waitForText(page, "#play-btn", "Play");
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, "launcher-1080x660-play");
      await page.click("#play-btn");
      await waitForText(page, "#banner-title", "Could not start the game");
      await page.mouse.move(0, 0);
      await settle(page);
      await screenshot(page, "launcher-1080x660-error");
    } finally {
      await page.close();
    }
  });

  it("shows the launcher update with its warning", async () => {
    const { page } = await openLauncher(
      browser.context,
      server,
      {
        get_state: [{ ok: stateView({}, { auto_update: false }) }],
        check_launcher_update: [{ ok: { available: true, current_version: "1.0.2", latest_version: "1.1.0", download_bytes: 9_437_184, notes: "" } }],
      },
    );
    try {
      await waitForText(page, "#play-btn", "Update launcher → 1.1.0");
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, "launcher-1080x660-launcher-update");
    } finally {
      await page.close();
    }
  });
});

describe("motion", () => {
  const setup = {
    get_state: [{ ok: stateView({ installed_version: "1.5.0" }) }],
    check_launcher_update: [{ ok: noLauncherUpdate }],
    check_update: [{ ok: upToDatePlan() }],
    apply_update: [{ hold: true }],
  };
  const fillTransition = (page) =>
    page.locator("#progress-fill").evaluate((node) => getComputedStyle(node).transitionDuration);

  it("animates the bar and the hovered button, but not a disabled button", async () => {
    const { page } = await openLauncher(browser.context, server, setup);
    try {
      await waitForText(page, "#play-btn", "Play");
      assert.equal(await fillTransition(page), "0.22s");
      await page.hover("#play-btn");
      await page.waitForTimeout(400);
      const hovered = await page.locator("#play-btn").evaluate((node) => [
        getComputedStyle(node).transform,
        getComputedStyle(node, "::after").transform,
      ]);
      assert.equal(hovered[0], "matrix(1, 0, 0, 1, 0, -2)");
      assert.notEqual(hovered[1], "none");

      // Busy: the main button is disabled, shows no sheen and does not move on hover.
      await page.evaluate(() => {
        const button = document.getElementById("play-btn");
        button.disabled = true;
      });
      await page.mouse.move(0, 0);
      await page.hover("#play-btn", { force: true });
      await page.waitForTimeout(400);
      const disabled = await page.locator("#play-btn").evaluate((node) => [
        getComputedStyle(node).transform,
        getComputedStyle(node, "::after").display,
        getComputedStyle(node).cursor,
      ]);
      assert.deepEqual(disabled, ["none", "none", "not-allowed"]);
    } finally {
      await page.close();
    }
  });

  it("jumps to each new width when reduced motion is requested", async () => {
    const { page } = await openLauncher(browser.context, server, setup, { reducedMotion: "reduce" });
    try {
      await waitForText(page, "#play-btn", "Play");
      assert.equal(await fillTransition(page), "1e-05s");
    } finally {
      await page.close();
    }
  });
});
