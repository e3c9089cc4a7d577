// The launcher page's flows in headless Chromium against a scripted bridge.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  DEFAULT_ORIGIN,
  SIGNING_KEY,
  calls,
  chips,
  className,
  commands,
  emit,
  noLauncherUpdate,
  openLauncher,
  release,
  settle,
  startBrowser,
  startServer,
  stateView,
  text,
  updatePlan,
  upToDatePlan,
  waitForCalls,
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

async function launcher(responses, options) {
  const opened = await openLauncher(browser.context, server, responses, options);
  return opened;
}

async function withLauncher(responses, body, options) {
  const opened = await launcher(responses, options);
  try {
    await body(opened);
    assert.deepEqual(opened.seen.errors, [], "uncaught errors in the page");
  } finally {
    await opened.page.close();
  }
}

const askOpen = (page) => page.locator("#ask-dialog").evaluate((node) => node.open);
const askChoices = (page) => page.$$eval("#ask-actions > button", (nodes) => nodes.map((node) => node.textContent));

const bannerState = async (page) => [
  await className(page, "#banner"),
  await text(page, "#banner-title"),
  await text(page, "#banner-body"),
];

describe("start-up", () => {
  it("renders the view, then the plan with its chips and the share saved by patching", async () => {
    const notes = "\n  Harbour district opens.\n\n  - faster   loading\n<b>not markup</b>\n  ";
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan({ notes }) }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        const made = await calls(page);
        assert.deepEqual(made, [
          { command: "get_state", args: {} },
          { command: "check_launcher_update", args: {} },
          { command: "check_update", args: {} },
        ]);
        assert.equal(await text(page, "#brand-version"), "1.4.0");
        assert.equal(await text(page, "#launcher-version"), "launcher 1.0.2");
        assert.deepEqual(
          await page.$$eval("#channel-picker > button", (nodes) => nodes.map((node) => [node.textContent, node.className])),
          [["Live", "segment active"], ["Test", "segment"]],
        );
        assert.deepEqual(await chips(page), [
          ["channel stable", "chip"],
          ["version 1.5.0", "chip"],
          ["download 250 B", "chip online"],
          ["75% saved by patching", "chip online"],
        ]);
        assert.equal(await text(page, "#hero-kicker"), "Update available");
        assert.equal(await text(page, "#hero-title"), "1.4.0 → 1.5.0");
        assert.equal(await text(page, "#hero-sub"), "3 file(s) to update, 250 B to download.");
        assert.equal(await text(page, "#status-line"), "Update ready");
        assert.equal(await text(page, "#status-bytes"), "");
        assert.equal(await page.locator("#progress-fill").evaluate((node) => node.style.width), "0%");
        assert.equal(await text(page, "#notes-version"), "1.5.0");
        // Plain text, trimmed, line breaks and inner spacing kept, markup not interpreted.
        assert.equal(
          await text(page, "#notes-body"),
          "Harbour district opens.\n\n  - faster   loading\n<b>not markup</b>",
        );
        assert.equal(await page.locator("#notes-body").evaluate((node) => node.children.length), 0);
        assert.equal(await page.locator("#notes-body").evaluate((node) => getComputedStyle(node).whiteSpace), "pre-wrap");
        assert.equal(await className(page, "#banner"), "callout hidden");
        assert.equal(await page.locator("#play-btn").getAttribute("data-icon"), "▶");
      },
    );
  });

  const heroCases = [
    {
      name: "nothing installed and no patch saving",
      view: stateView({ installed_version: "" }),
      plan: updatePlan({ current_version: "", download_bytes: 1536, full_bytes: 1536 }, 2),
      brand: "not installed",
      chips: [["channel stable", "chip"], ["version 1.5.0", "chip"], ["download 1.5 KB", "chip online"]],
      kicker: "Install required",
      title: "Install 1.5.0",
      sub: "2 file(s) to update, 1.5 KB to download.",
      button: "Install",
      status: "Update ready",
      width: "0%",
    },
    {
      name: "up to date",
      view: stateView({ installed_version: "1.5.0" }),
      plan: upToDatePlan(),
      brand: "1.5.0",
      chips: [["channel stable", "chip"], ["version 1.5.0", "chip"]],
      kicker: "Up to date",
      title: "Ready to play",
      sub: "Hit Play to start Brimvale.",
      button: "Play",
      status: "Up to date",
      width: "100%",
    },
  ];
  for (const expected of heroCases) {
    it(`renders the hero and the main button: ${expected.name}`, async () => {
      await withLauncher(
        {
          get_state: [{ ok: expected.view }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ ok: expected.plan }],
        },
        async ({ page }) => {
          await waitForText(page, "#play-btn", expected.button);
          assert.equal(await text(page, "#brand-version"), expected.brand);
          assert.deepEqual(await chips(page), expected.chips);
          assert.equal(await text(page, "#hero-kicker"), expected.kicker);
          assert.equal(await text(page, "#hero-title"), expected.title);
          assert.equal(await text(page, "#hero-sub"), expected.sub);
          assert.equal(await text(page, "#status-line"), expected.status);
          assert.equal(await page.locator("#progress-fill").evaluate((node) => node.style.width), expected.width);
        },
      );
    });
  }

  it("offers only the launcher update, whose warning the following check clears", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [
          { ok: { available: true, current_version: "1.0.2", latest_version: "1.1.0", download_bytes: 150 * 1024 * 1024, notes: "" } },
        ],
        check_update: [{ hold: true }],
        apply_launcher_update: [{ hold: true }],
      },
      async ({ page }) => {
        await waitForHeld(page, "check_update");
        assert.deepEqual(await bannerState(page), [
          "callout warning",
          "Launcher 1.1.0 available",
          "150 MB to download. The launcher will restart itself.",
        ]);
        assert.equal(await text(page, "#play-btn"), "Update launcher → 1.1.0");

        await release(page, "check_update", { ok: upToDatePlan() });
        await waitForText(page, "#hero-kicker", "Up to date");
        assert.equal(await className(page, "#banner"), "callout hidden");
        assert.equal(await text(page, "#play-btn"), "Update launcher → 1.1.0");

        await page.click("#play-btn");
        await waitForHeld(page, "apply_launcher_update");
        assert.equal(await text(page, "#play-btn"), "Working…");
        assert.equal(await page.locator("#play-btn").isDisabled(), true);
        assert.equal(await className(page, "#cancel-btn"), "btn ghost compact hidden");

        await release(page, "apply_launcher_update", { err: { kind: "network", message: "network error: connection refused" } });
        await waitForText(page, "#play-btn", "Update launcher → 1.1.0");
        assert.equal(await page.locator("#play-btn").isDisabled(), false);
        assert.deepEqual(await bannerState(page), [
          "callout error",
          "Launcher update failed",
          "network error: connection refused",
        ]);
      },
    );
  });

  it("without auto_update waits for the player, and ignores a failed launcher check", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({}, { auto_update: false }) }],
        check_launcher_update: [{ hold: true }],
        check_update: [{ ok: updatePlan() }],
      },
      async ({ page }) => {
        await waitForHeld(page, "check_launcher_update");
        await release(page, "check_launcher_update", { err: { kind: "network", message: "network error: timed out" } });
        await settle(page);
        assert.deepEqual(await commands(page), ["get_state", "check_launcher_update"]);
        assert.equal(await text(page, "#play-btn"), "Check for updates");
        assert.equal(await text(page, "#hero-kicker"), "Ready");
        assert.equal(await text(page, "#hero-title"), "Brimvale");
        assert.equal(await text(page, "#hero-sub"), "Checking for updates…");
        assert.equal(await text(page, "#status-line"), "Idle");
        assert.equal(await className(page, "#banner"), "callout hidden");

        await page.click("#play-btn");
        await waitForText(page, "#play-btn", "Update");
        assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update"]);
      },
    );
  });
});

describe("update check", () => {
  it("a failed check after a success drops the plan and shows the failure over the install", async () => {
    const failures = [
      [{ kind: "network", message: "network error: connection refused" }, "network error: connection refused"],
      ["invalid args `newSettings` for command `save_settings`: bad", "invalid args `newSettings` for command `save_settings`: bad"],
      [{ kind: "io" }, '{"kind":"io"}'],
      [null, "Unknown error"],
      ["", "Unknown error"],
    ];
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }, ...failures.map(([error]) => ({ err: error })), { ok: updatePlan() }],
        save_settings: [{ ok: stateView({}, { channel: "ptr" }) }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        // A channel switch re-checks; this check fails.
        await page.click("#channel-picker >> text=Test");
        await waitForText(page, "#play-btn", "Check for updates");
        assert.equal(await text(page, "#notes-version"), "1.4.0");
        assert.equal(await text(page, "#notes-body"), "No release notes for this version.");
        assert.deepEqual(await chips(page), []);
        assert.equal(await text(page, "#hero-kicker"), "Offline");
        assert.equal(await text(page, "#hero-title"), "1.4.0");
        assert.equal(await text(page, "#hero-sub"), "Could not reach the update server");
        assert.equal(await text(page, "#status-line"), "Could not reach the update server");
        assert.deepEqual(await bannerState(page), ["callout error", "Could not check for updates", failures[0][1]]);

        // Every further kind of error value, each through the main button in its check mode.
        for (const [index, [, shown]] of failures.entries()) {
          if (index === 0) {
            continue;
          }
          await page.click("#play-btn");
          await waitForCalls(page, "check_update", index + 2);
          await waitForText(page, "#banner-body", shown);
          assert.equal(await text(page, "#play-btn"), "Check for updates");
          assert.equal(await text(page, "#status-line"), "Update check failed");
          assert.equal(await text(page, "#hero-kicker"), "Check failed");
        }

        await page.click("#play-btn");
        await waitForText(page, "#play-btn", "Update");
        assert.equal(await className(page, "#banner"), "callout hidden");
        assert.equal(await text(page, "#status-line"), "Update ready");
      },
    );
  });
});

describe("client update", () => {
  it("shows progress events, pauses, then resumes with a check and an update", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }, { ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }, { ok: updatePlan() }, { ok: upToDatePlan() }],
        apply_update: [{ hold: true }, { ok: null }],
        cancel_update: [{ ok: null }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        await page.click("#play-btn");
        await waitForHeld(page, "apply_update");
        assert.equal(await text(page, "#play-btn"), "Working…");
        assert.equal(await page.locator("#play-btn").isDisabled(), true);
        assert.equal(await page.locator("#cancel-btn").isVisible(), true);
        assert.equal(await text(page, "#cancel-btn"), "Pause");

        // The channel buttons do nothing while busy.
        await page.click("#channel-picker >> text=Test");
        await settle(page);
        assert.equal((await commands(page)).includes("save_settings"), false);

        const mib = 1024 * 1024;
        const events = [
          [{ phase: "download", file: "data/a.pak", index: 1, total: 3, bytes_done: 1536, bytes_total: 10 * mib, percent: 12.5 },
            "Downloading — data/a.pak", "1.5 KB / 10.0 MB", "12.5%"],
          [{ phase: "patch", file: "bin/game", index: 2, total: 3, bytes_done: 512, bytes_total: 1024, percent: 50 },
            "Downloading patch — bin/game", "512 B / 1.0 KB", "50%"],
          [{ phase: "apply", file: "bin/game", index: 2, total: 3, bytes_done: 1023 * 1024, bytes_total: 150 * mib, percent: 60 },
            "Applying patch — bin/game", "1023 KB / 150 MB", "60%"],
          [{ phase: "launcher", file: "launcher", index: 1, total: 1, bytes_done: 5, bytes_total: 4, percent: 130 },
            "Updating launcher — launcher", "5 B / 4 B", "100%"],
          [{ phase: "done", file: "", index: 3, total: 3, bytes_done: 0, bytes_total: 0, percent: 100 }, "Done", "", "100%"],
          [{ phase: "verify", file: "", index: 0, total: 0, bytes_done: 0, bytes_total: 0, percent: -5 }, "Verifying", "", "0%"],
          [{ phase: "move", file: "data/a.pak", bytes_done: 0, bytes_total: 0, percent: 3 }, "Moving — data/a.pak", "", "3%"],
          [{ phase: "copy", file: "bin/game", bytes_done: 512, bytes_total: 1024, percent: 7 }, "Copying — bin/game", "512 B / 1.0 KB", "7%"],
          [{ phase: "constructor", file: "x", bytes_total: 0, percent: 1 }, "constructor — x", "", "1%"],
          [{ phase: "download", file: "data/b.pak", bytes_done: 3 * mib / 2, bytes_total: 4 * mib, percent: 42.7 },
            "Downloading — data/b.pak", "1.5 MB / 4.0 MB", "42.7%"],
        ];
        for (const [payload, status, bytes, width] of events) {
          await emit(page, "brimvale://progress", payload);
          assert.equal(await text(page, "#status-line"), status, payload.phase);
          assert.equal(await text(page, "#status-bytes"), bytes, payload.phase);
          assert.equal(await page.locator("#progress-fill").evaluate((node) => node.style.width), width, payload.phase);
        }

        await page.click("#cancel-btn");
        await waitForCalls(page, "cancel_update");
        assert.deepEqual((await calls(page)).at(-1), { command: "cancel_update", args: {} });
        // The run ends with the launcher's cancellation: a pause, not a failure.
        await release(page, "apply_update", { err: { kind: "error", message: "cancelled" } });
        await waitForText(page, "#play-btn", "Resume");
        assert.equal(await className(page, "#banner"), "callout hidden");
        assert.equal(await text(page, "#status-line"), "Paused — 42 % · 1.5 MB kept");
        assert.equal(await page.locator("#cancel-btn").isVisible(), false);
        assert.deepEqual(await commands(page), [
          "get_state", "check_launcher_update", "check_update", "apply_update", "cancel_update",
        ]);

        await page.click("#play-btn");
        await waitForText(page, "#play-btn", "Play");
        assert.deepEqual((await calls(page)).slice(5), [
          { command: "check_update", args: {} },
          { command: "apply_update", args: {} },
          { command: "get_state", args: {} },
          { command: "check_update", args: {} },
        ]);
        assert.equal(await className(page, "#banner"), "callout hidden");
        assert.equal(await text(page, "#brand-version"), "1.5.0");
        assert.equal(await text(page, "#status-line"), "Up to date");
        assert.equal(await page.locator("#cancel-btn").isVisible(), false);
      },
    );
  });

  it("keeps the error of a check that fails right after a successful update", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }, { ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }, { err: { kind: "network", message: "network: timed out" } }],
        apply_update: [{ ok: null }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        await page.click("#play-btn");
        await waitForText(page, "#play-btn", "Check for updates");
        assert.deepEqual(await bannerState(page), ["callout error", "Could not check for updates", "network: timed out"]);
        assert.equal(await text(page, "#status-line"), "Could not reach the update server");
      },
    );
  });

  it("shows the transfer rate and the time left beside the byte counter while bytes move", async () => {
    const start = new Date("2026-01-01T00:00:00Z");
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
        apply_update: [{ hold: true }],
      },
      async ({ page }) => {
        const mib = 1024 * 1024;
        const progress = (done, phase = "download") => ({
          phase, file: "data/a.pak", index: 1, total: 3, bytes_done: done, bytes_total: 10 * mib, percent: done / mib * 10,
        });
        const rate = async () => [await text(page, "#status-rate"), await page.locator("#status-rate").isVisible()];

        await waitForText(page, "#play-btn", "Update");
        assert.deepEqual(await rate(), ["", false]);
        await page.click("#play-btn");
        await waitForHeld(page, "apply_update");
        // From here on time moves only when the test says so.
        await page.clock.pauseAt(new Date(start.getTime() + 60_000));

        await emit(page, "brimvale://progress", progress(mib));
        await page.clock.runFor(500);
        await emit(page, "brimvale://progress", progress(1.5 * mib));
        assert.deepEqual(await rate(), ["", false], "unknown before a second has passed");
        await page.clock.runFor(500);
        assert.deepEqual(await rate(), ["512 KB/s · 0:17 left", true]);
        assert.equal(await text(page, "#status-bytes"), "1.5 MB / 10.0 MB", "the byte counter keeps its text");
        const [bytesBox, rateBox, barBox] = await Promise.all(
          ["#status-bytes", "#status-rate", ".action-bar"].map((selector) => page.locator(selector).boundingBox()),
        );
        assert.ok(rateBox.x >= bytesBox.x + bytesBox.width, "the rate follows the byte counter");
        assert.ok(rateBox.x + rateBox.width <= barBox.x + barBox.width, "inside the action bar");

        // A stalled transfer: the rate falls to nothing and the time left goes.
        await page.clock.runFor(6000);
        assert.deepEqual(await rate(), ["0 B/s", true]);

        await page.clock.resume();
        await emit(page, "brimvale://progress", { ...progress(10 * mib, "done"), file: "" });
        assert.deepEqual(await rate(), ["", false], "hidden once the run is done");

        // A new stream of events, then the run fails: the rate goes with it.
        await emit(page, "brimvale://progress", progress(0));
        await release(page, "apply_update", { err: { kind: "cancelled", message: "cancelled" } });
        await waitForText(page, "#play-btn", "Update");
        assert.deepEqual(await rate(), ["", false]);
      },
      { clock: start },
    );
  });

  it("writes log events to the console as warnings", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
      },
      async ({ page, seen }) => {
        await waitForText(page, "#play-btn", "Update");
        await emit(page, "brimvale://log", "update failed: hash mismatch for data/a.pak");
        await settle(page);
        assert.deepEqual(
          seen.console.filter((message) => message.type === "warning").map((message) => message.text),
          ["update failed: hash mismatch for data/a.pak"],
        );
      },
    );
  });
});

describe("play", () => {
  it("starts the game and reports a failure to start it", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: upToDatePlan() }],
        launch_game: [
          { ok: { pid: 4242, command: ["/games/Brimvale"] } },
          { err: { kind: "io", message: "io error at /games/Brimvale: not found" } },
        ],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Play");
        await page.evaluate(() => {
          document.getElementById("status-bytes").textContent = "stale";
        });
        await page.click("#play-btn");
        await waitForText(page, "#status-line", "Game started");
        assert.equal(await text(page, "#status-bytes"), "");
        assert.equal(await page.locator("#progress-fill").evaluate((node) => node.style.width), "100%");

        await page.click("#play-btn");
        await waitForText(page, "#banner-title", "Could not start the game");
        assert.equal(await text(page, "#banner-body"), "io error at /games/Brimvale: not found");
        assert.equal(await text(page, "#play-btn"), "Play");
        assert.equal(await page.locator("#play-btn").isDisabled(), false);
        assert.equal((await commands(page)).filter((name) => name === "launch_game").length, 2);
      },
    );
  });
});

describe("channel switch", () => {
  it("saves the channel with the default install directory and checks again", async () => {
    const start = stateView({}, { install_dir: "/games/custom", profile: "hero", extra_args: ["--windowed"] });
    await withLauncher(
      {
        get_state: [{ ok: start }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }, { ok: updatePlan({ target_version: "1.6.0-ptr" }) }],
        save_settings: [{ ok: stateView({}, { channel: "ptr", profile: "hero", extra_args: ["--windowed"] }) }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        await page.click("#channel-picker >> text=Live");
        await settle(page);
        assert.equal((await commands(page)).includes("save_settings"), false);

        await page.click("#channel-picker >> text=Test");
        await waitForText(page, "#notes-version", "1.6.0-ptr");
        const made = await calls(page);
        assert.deepEqual(made.slice(3), [
          { command: "save_settings", args: { newSettings: { ...start.settings, channel: "ptr", install_dir: null } } },
          { command: "check_update", args: {} },
        ]);
        assert.deepEqual(
          await page.$$eval("#channel-picker > button", (nodes) => nodes.map((node) => node.className)),
          ["segment", "segment active"],
        );
        assert.deepEqual((await chips(page))[0], ["channel ptr", "chip"]);
      },
    );
  });
});

describe("settings dialog", () => {
  const start = stateView({}, { profile: "hero", extra_args: ["--windowed", "--lang=de"] });
  const responses = () => ({
    get_state: [{ ok: start }],
    check_launcher_update: [{ ok: noLauncherUpdate }],
    check_update: [{ ok: updatePlan() }],
    save_settings: [{ ok: start }],
    open_folder: [{ ok: null }],
    pickFolder: [{ ok: "/mnt/games/brimvale" }, { ok: null }],
    repair_install: [{ err: { kind: "io", message: "io error at /games: resource busy" } }, { ok: null }],
  });
  const dialogOpen = (page) => page.locator("#settings-dialog").evaluate((node) => node.open);

  it("is filled from the view", async () => {
    await withLauncher(responses(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      await page.click("#open-settings");
      assert.equal(await dialogOpen(page), true);
      assert.equal(await page.inputValue("#set-server"), DEFAULT_ORIGIN);
      assert.equal(await page.getAttribute("#set-server", "placeholder"), DEFAULT_ORIGIN);
      assert.equal(await page.getAttribute("#set-server", "spellcheck"), "false");
      assert.equal(await page.inputValue("#set-install"), start.install_dir);
      assert.equal(await page.inputValue("#set-profile"), "hero");
      assert.equal(await page.inputValue("#set-args"), "--windowed --lang=de");
      assert.equal(await page.getAttribute("#set-args", "placeholder"), "--windowed --lang=en");
      assert.deepEqual(
        [await page.isChecked("#set-close"), await page.isChecked("#set-auto"), await page.isChecked("#set-deep")],
        [true, true, false],
      );
      assert.equal(await page.inputValue("#set-limit"), "0", "a launcher without the setting has no limit");
      assert.equal(await text(page, "#set-configdir"), start.config_dir);
      assert.equal(await text(page, "#set-signingkey"), SIGNING_KEY);
    });
  });

  const saves = [
    {
      name: "the built-in origin, messy arguments, empty profile and install directory",
      server: `  ${DEFAULT_ORIGIN}  `,
      install: "   ",
      profile: "",
      args: "   --windowed    --lang=en  \t ",
      toggles: ["#set-close", "#set-deep"],
      limit: "",
      stored: { server_url: null, install_dir: null, profile: "default", extra_args: ["--windowed", "--lang=en"], close_on_launch: false, auto_update: true, deep_verify: true, download_limit_kbps: 0 },
    },
    {
      name: "an override origin and directory, trimmed",
      server: " https://mirror.example/ ",
      install: " /games/brimvale ",
      profile: " alt ",
      args: "",
      toggles: ["#set-auto"],
      limit: "2500",
      // A new folder for an installed game: asked whether to move it; this save installs afresh.
      answer: "Install fresh",
      stored: { server_url: "https://mirror.example/", install_dir: "/games/brimvale", profile: "alt", extra_args: [], close_on_launch: true, auto_update: false, deep_verify: false, download_limit_kbps: 2500 },
    },
  ];
  for (const save of saves) {
    it(`saves ${save.name}`, async () => {
      await withLauncher(responses(), async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        await page.click("#open-settings");
        await page.fill("#set-server", save.server);
        await page.fill("#set-install", save.install);
        await page.fill("#set-profile", save.profile);
        await page.fill("#set-args", save.args);
        for (const toggle of save.toggles) {
          await page.click(toggle);
        }
        await page.fill("#set-limit", save.limit);
        await page.click("#save-settings");
        if (save.answer) {
          await page.click(`#ask-actions >> text=${save.answer}`);
        }
        await waitForCalls(page, "check_update", 2);
        assert.equal(await dialogOpen(page), false);
        assert.deepEqual((await calls(page)).slice(3), [
          { command: "save_settings", args: { newSettings: { ...start.settings, ...save.stored } } },
          { command: "check_update", args: {} },
        ]);
      });
    });
  }

  it("closes without saving on Enter in a field, on Escape and on its close button", async () => {
    await withLauncher(responses(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      const closers = [
        async () => {
          await page.fill("#set-profile", "changed");
          await page.press("#set-profile", "Enter");
        },
        async () => {
          await page.fill("#set-server", "https://changed.example");
          await page.keyboard.press("Escape");
        },
        () => page.click("[aria-label=Close]"),
      ];
      for (const close of closers) {
        await page.click("#open-settings");
        assert.equal(await dialogOpen(page), true);
        assert.equal(await page.inputValue("#set-profile"), "hero");
        await close();
        await page.waitForFunction(() => !document.getElementById("settings-dialog").open, null, { timeout: 5000 });
      }
      await settle(page);
      assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update"]);
      assert.equal(
        await page.$eval("#settings-form", (form) => form.querySelector("button[type=submit]").getAttribute("aria-label")),
        "Close",
      );
    });
  });

  it("browses for the install directory and opens both folders", async () => {
    await withLauncher(responses(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      await page.click("#open-settings");
      await page.click("#browse-install");
      await page.waitForFunction(() => document.getElementById("set-install").value === "/mnt/games/brimvale");
      await page.click("#browse-install");
      await waitForCalls(page, "pickFolder", 2);
      await settle(page);
      assert.equal(await page.inputValue("#set-install"), "/mnt/games/brimvale");
      await page.click("#open-config");
      await page.click("#open-install");
      await waitForCalls(page, "open_folder", 2);
      assert.deepEqual((await calls(page)).slice(3), [
        { command: "pickFolder", args: { defaultPath: start.install_dir } },
        { command: "pickFolder", args: { defaultPath: start.install_dir } },
        { command: "open_folder", args: { path: start.config_dir } },
        { command: "open_folder", args: { path: start.install_dir } },
      ]);
      assert.equal(await dialogOpen(page), true);
    });
  });

  it("asks in the page before a reinstall, keeps the dialog open on failure and re-checks on success", async () => {
    await withLauncher(responses(), async ({ page, seen }) => {
      await waitForText(page, "#play-btn", "Update");
      await page.click("#open-settings");

      await page.click("#repair-btn");
      assert.equal(await askOpen(page), true);
      assert.equal(
        await text(page, "#ask-text"),
        "Delete the installed client and download it again?\n\n" +
          "Your settings and configuration are stored separately and will not be affected.",
      );
      assert.deepEqual(await askChoices(page), ["Reinstall", "Cancel"]);
      await page.click("#ask-actions >> text=Cancel");
      await settle(page);
      assert.equal(await askOpen(page), false);
      assert.equal(await dialogOpen(page), true);
      assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update"]);

      // Escape declines as well, and so does Enter: the safe answer has the focus.
      await page.click("#repair-btn");
      await page.keyboard.press("Escape");
      await page.click("#repair-btn");
      await page.keyboard.press("Enter");
      await settle(page);
      assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update"]);

      await page.click("#repair-btn");
      await page.click("#ask-actions >> text=Reinstall");
      await waitForText(page, "#banner-title", "Could not clear the install");
      assert.equal(await text(page, "#banner-body"), "io error at /games: resource busy");
      assert.equal(await dialogOpen(page), true);

      await page.click("#repair-btn");
      await page.click("#ask-actions >> text=Reinstall");
      await waitForCalls(page, "check_update", 2);
      assert.equal(await dialogOpen(page), false);
      assert.deepEqual((await commands(page)).slice(3), ["repair_install", "repair_install", "get_state", "check_update"]);
      assert.deepEqual(seen.dialogs, [], "no box of the web view itself");
    });
  });
});

describe("failures of the other commands", () => {
  const refused = { kind: "message", message: "the profile is not a valid folder name: a/b" };
  const diskFull = { kind: "io", message: "io error at /data/config/launcher.json: no space left on device" };
  const cases = [
    {
      name: "a profile the launcher refuses",
      responses: { save_settings: [{ err: refused }] },
      async act(page) {
        await page.click("#open-settings");
        await page.fill("#set-profile", "a/b");
        await page.click("#save-settings");
      },
      title: "Could not save the settings",
      body: refused.message,
    },
    {
      name: "a channel switch that cannot be saved",
      responses: { save_settings: [{ err: diskFull }] },
      act: (page) => page.click("#channel-picker >> text=Test"),
      title: "Could not switch the channel",
      body: diskFull.message,
      async after(page) {
        assert.deepEqual(
          await page.$$eval("#channel-picker > button", (nodes) => nodes.map((node) => node.className)),
          ["segment active", "segment"],
        );
      },
    },
    {
      name: "a folder that cannot be opened",
      responses: { open_folder: [{ err: { kind: "io", message: "io error at /games: permission denied" } }] },
      async act(page) {
        await page.click("#open-settings");
        await page.click("#open-install");
      },
      title: "Could not open the folder",
      body: "io error at /games: permission denied",
    },
    {
      name: "a folder picker that fails",
      responses: { pickFolder: [{ err: "the folder chooser could not be shown" }] },
      async act(page) {
        await page.click("#open-settings");
        await page.click("#browse-install");
      },
      title: "Could not choose a folder",
      body: "the folder chooser could not be shown",
      async after(page) {
        assert.equal(await page.inputValue("#set-install"), stateView().install_dir);
      },
    },
    {
      name: "a cancel that fails",
      responses: { apply_update: [{ hold: true }], cancel_update: [{ err: "command cancel_update not found" }] },
      async act(page) {
        await page.click("#play-btn");
        await waitForHeld(page, "apply_update");
        await page.click("#cancel-btn");
      },
      title: "Could not cancel the update",
      body: "command cancel_update not found",
    },
  ];
  for (const failure of cases) {
    it(`shows ${failure.name} in the error banner`, async () => {
      await withLauncher(
        {
          get_state: [{ ok: stateView() }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ ok: updatePlan() }],
          ...failure.responses,
        },
        async ({ page }) => {
          await waitForText(page, "#play-btn", "Update");
          await failure.act(page);
          await waitForText(page, "#banner-title", failure.title);
          assert.deepEqual(await bannerState(page), ["callout error", failure.title, failure.body]);
          // Nothing goes on as if the command had succeeded.
          await settle(page);
          assert.equal((await commands(page)).filter((name) => name === "check_update").length, 1);
          await failure.after?.(page);
        },
      );
    });
  }
});

describe("page module", () => {
  it("formats byte counts and error values", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
      },
      async ({ page }) => {
        const bytes = [
          [0, "0 B"],
          [undefined, "0 B"],
          [1, "1 B"],
          [512, "512 B"],
          [1023, "1023 B"],
          [1024, "1.0 KB"],
          [1536, "1.5 KB"],
          [1023 * 1024, "1023 KB"],
          [1024 * 1024, "1.0 MB"],
          [150 * 1024 * 1024, "150 MB"],
          [2 * 1024 ** 4, "2.0 TB"],
          [5000 * 1024 ** 4, "5000 TB"],
        ];
        const formatted = await page.evaluate(async (counts) => {
          const { formatBytes } = await import("/lib/app.js");
          return counts.map((count) => formatBytes(count));
        }, bytes.map(([count]) => count));
        assert.deepEqual(formatted, bytes.map(([, shown]) => shown));

        const errors = await page.evaluate(async () => {
          const { errorText } = await import("/lib/app.js");
          return [
            errorText(undefined),
            errorText(null),
            errorText(""),
            errorText("bridge said no"),
            errorText({ kind: "network", message: "network error: refused" }),
            errorText({ kind: "io" }),
            errorText(42),
          ];
        });
        assert.deepEqual(errors, [
          "Unknown error", "Unknown error", "Unknown error", "bridge said no", "network error: refused", '{"kind":"io"}', "42",
        ]);
        // Importing the module again reuses the running instance: start-up ran once.
        assert.equal((await commands(page)).filter((name) => name === "get_state").length, 1);
      },
    );
  });

  it("averages the rate over the last seconds and derives the time left", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
      },
      async ({ page }) => {
        // Events as [milliseconds, bytes_done, bytes_total], then the rate and the seconds left
        // at `at`; the headless launcher's meter is checked against the same table.
        const ten = 10_000_000;
        const fineSteps = Array.from({ length: 201 }, (_, step) => [step * 10, step * 1000, ten]);
        const cases = [
          ["half a second is too little to tell", [[0, 0, ten], [500, 500_000, ten]], 500, null, null],
          ["one second gives a rate and the time left", [[0, 0, ten], [500, 500_000, ten], [1000, 1_000_000, ten]], 1000, 1_000_000, 9],
          ["the first event is the baseline: it may report a resumed file", [[0, 4_000_000, ten], [1000, 5_000_000, ten]], 1000, 1_000_000, 5],
          ["small files that arrive in one piece each count in full",
            [[0, 4096, 40960], [250, 8192, 40960], [500, 12288, 40960], [750, 16384, 40960], [1000, 20480, 40960]], 1000, 16384, 2],
          ["the average follows the last five seconds",
            [[0, 0, ten], [1000, 1e6, ten], [2000, 2e6, ten], [3000, 3e6, ten], [4000, 4e6, ten], [5000, 5e6, ten],
              [6000, 5.1e6, ten], [7000, 5.2e6, ten], [8000, 5.3e6, ten], [9000, 5.4e6, ten], [10000, 5.5e6, ten]],
            10000, 100_000, 45],
          ["a stalled transfer falls to nothing, with no time left", [[0, 0, ten], [1000, 1_000_000, ten]], 7000, 0, null],
          ["a new total starts a new run", [[0, 0, ten], [1000, 1_000_000, ten], [2000, 100, 500]], 2000, null, null],
          ["bytes going back start a new run", [[0, 0, ten], [1000, 5_000_000, ten], [1500, 1_000_000, ten]], 1500, null, null],
          ["every byte there: no time left", [[0, 0, ten], [1000, ten, ten]], 1000, ten, null],
          ["events closer than a sample apart keep the average exact", fineSteps, 2000, 100_000, 98],
        ];
        const measured = await page.evaluate(async (table) => {
          const { RateMeter } = await import("/lib/app.js");
          return table.map(([, events, at]) => {
            const meter = new RateMeter();
            for (const [ms, done, total] of events) {
              meter.add(ms, { bytes_done: done, bytes_total: total });
            }
            return [meter.bytesPerSecond(at), meter.secondsLeft(at), meter.samples.length];
          });
        }, cases);
        cases.forEach(([name, , , wanted, left], index) => {
          const [got, gotLeft, samples] = measured[index];
          if (wanted === null) {
            assert.equal(got, null, name);
          } else {
            assert.ok(Math.abs(got - wanted) < 1e-6, `${name}: ${got}`);
          }
          assert.equal(gotLeft, left, name);
          assert.ok(samples <= 52, `${name}: ${samples} samples kept`);
        });

        const texts = await page.evaluate(async () => {
          const { formatDuration, rateText } = await import("/lib/app.js");
          return [
            [0, 7, 754, 3723, -5].map(formatDuration),
            [rateText(null, 5), rateText(0, null), rateText(1536, 42), rateText(150 * 1024 * 1024, 3723)],
          ];
        });
        assert.deepEqual(texts, [
          ["0:00", "0:07", "12:34", "1:02:03", "0:00"],
          ["", "0 B/s", "1.5 KB/s · 0:42 left", "150 MB/s · 1:02:03 left"],
        ]);
      },
    );
  });

  it("runs under the content security policy with both fonts loaded", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        const fonts = await page.evaluate(async () => {
          await document.fonts.ready;
          return [...document.fonts].map((face) => [face.family.replaceAll('"', ""), face.status]).sort();
        });
        assert.deepEqual(fonts, [["Cairo", "loaded"], ["Merriweather", "loaded"]]);
        assert.deepEqual(await page.evaluate(() => window.__bridge.violations), []);

        const outcome = await page.evaluate(async () => {
          const inline = document.createElement("script");
          inline.textContent = "window.__inlineRan = true;";
          document.body.append(inline);
          const image = new Image();
          const loaded = new Promise((done) => {
            image.onload = () => done(true);
            image.onerror = () => done(false);
          });
          image.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
          return { inlineRan: window.__inlineRan === true, dataImage: await loaded };
        });
        await settle(page);
        assert.deepEqual(outcome, { inlineRan: false, dataImage: true });
        assert.deepEqual(await page.evaluate(() => window.__bridge.violations), ["script-src-elem"]);
      },
    );
  });
});

describe("offline play", () => {
  const unreachable = { kind: "network", message: "network: Could not connect to server" };
  const notFound = { kind: "network", message: "bad response from https://dist.brimvale.example/api/dist/v1/manifest/client/stable: HTTP 404" };
  const cases = [
    { name: "an unreachable server and a playable install", error: unreachable, view: { playable: true }, offered: true,
      status: "Could not reach the update server" },
    { name: "a missing release and a playable install", error: notFound, view: { playable: true }, offered: true,
      status: "There is no Live release yet" },
    { name: "a refused signature", error: { kind: "signature", message: "manifest signature is not valid" },
      view: { playable: true }, offered: false, status: "Update check failed" },
    { name: "an install without its program", error: unreachable, view: { playable: false }, offered: false,
      status: "Could not reach the update server" },
    { name: "a launcher that does not say", error: unreachable, view: {}, offered: false,
      status: "Could not reach the update server" },
    { name: "nothing installed", error: unreachable, view: { playable: false, installed_version: "", entry_point: "" },
      offered: false, status: "Could not reach the update server" },
  ];
  for (const offline of cases) {
    it(`${offline.offered ? "offers" : "does not offer"} to play offline: ${offline.name}`, async () => {
      await withLauncher(
        {
          get_state: [{ ok: stateView(offline.view) }],
          check_launcher_update: [{ err: unreachable }],
          check_update: [{ err: offline.error }],
          launch_game: [{ ok: { pid: 4242, command: ["/games/Brimvale"] } }],
        },
        async ({ page }) => {
          await waitForText(page, "#play-btn", "Check for updates");
          assert.equal(await text(page, "#status-line"), offline.status);
          assert.equal(await text(page, "#hero-title"), offline.view.installed_version === "" ? "Not installed" : "1.4.0");
          assert.equal(await text(page, "#banner-body"), offline.error.message);
          assert.equal(await page.locator("#offline-btn").isVisible(), offline.offered);
          if (!offline.offered) {
            return;
          }
          assert.equal(await text(page, "#offline-btn"), "Play 1.4.0 offline");
          await page.click("#offline-btn");
          await waitForText(page, "#status-line", "Game started");
          assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update", "launch_game"]);
        },
      );
    });
  }
});

describe("no stale state", () => {
  it("a channel switch shows the channel's own install, then its missing release", async () => {
    const missing = { kind: "network", message: "bad response from https://dist.brimvale.example/api/dist/v1/manifest/client/ptr: HTTP 404" };
    await withLauncher(
      {
        get_state: [{ ok: stateView({ installed_version: "1.5.0", playable: true }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: upToDatePlan({ disk_bytes: 3 * 1024 * 1024, free_bytes: null }) }, { hold: true }],
        save_settings: [{ ok: stateView({ installed_version: "", entry_point: "", playable: false }, { channel: "ptr" }) }],
      },
      async ({ page }) => {
        await waitForText(page, "#hero-title", "Ready to play");
        assert.deepEqual(await chips(page), [["channel stable", "chip"], ["version 1.5.0", "chip"], ["3.0 MB on disk", "chip"]]);
        await page.click("#channel-picker >> text=Test");
        await waitForHeld(page, "check_update");
        assert.deepEqual(
          [await text(page, "#hero-kicker"), await text(page, "#hero-title"), await text(page, "#hero-sub")],
          ["Checking", "Not installed", "Checking for updates…"],
        );
        assert.deepEqual(await chips(page), []);
        assert.equal(await text(page, "#play-btn"), "Check for updates");

        await release(page, "check_update", { err: missing });
        await waitForText(page, "#hero-sub", "There is no Test release yet");
        assert.deepEqual([await text(page, "#hero-kicker"), await text(page, "#hero-title")], ["No release", "Not installed"]);
        assert.equal(await text(page, "#status-line"), "There is no Test release yet");
        assert.deepEqual(await bannerState(page), ["callout error", "There is no Test release yet", missing.message]);
        assert.equal(await page.locator("#offline-btn").isVisible(), false);
        assert.equal(await text(page, "#play-btn"), "Check for updates");
      },
    );
  });
});

describe("closing the window", () => {
  const running = () => ({
    get_state: [{ ok: stateView() }],
    check_launcher_update: [{ ok: noLauncherUpdate }],
    check_update: [{ ok: updatePlan() }],
    apply_update: [{ hold: true }],
    cancel_update: [{ ok: null }],
    quit_launcher: [{ ok: null }],
  });
  const closeRequest = (page) => emit(page, "brimvale://close-requested", null);

  it("quits at once when nothing runs", async () => {
    await withLauncher(running(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      await closeRequest(page);
      await waitForCalls(page, "quit_launcher");
      assert.equal(await askOpen(page), false);
      assert.deepEqual((await calls(page)).slice(3), [{ command: "quit_launcher", args: {} }]);
    });
  });

  it("asks during an update: keep updating, or pause, wait for the run and quit", async () => {
    await withLauncher(running(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      await page.click("#play-btn");
      await waitForHeld(page, "apply_update");

      await closeRequest(page);
      assert.equal(await askOpen(page), true);
      assert.equal(await text(page, "#ask-text"), "An update is running. Pause it and quit?");
      assert.deepEqual(await askChoices(page), ["Pause and quit", "Keep updating"]);
      await page.click("#ask-actions >> text=Keep updating");
      await settle(page);
      assert.equal(await askOpen(page), false);
      assert.deepEqual(await commands(page), ["get_state", "check_launcher_update", "check_update", "apply_update"]);

      await closeRequest(page);
      await page.click("#ask-actions >> text=Pause and quit");
      await waitForCalls(page, "cancel_update");
      await settle(page);
      assert.equal((await commands(page)).includes("quit_launcher"), false, "quits only once the run has ended");
      await release(page, "apply_update", { err: { kind: "error", message: "cancelled" } });
      await waitForCalls(page, "quit_launcher");
      assert.deepEqual((await commands(page)).slice(4), ["cancel_update", "quit_launcher"]);
      assert.equal(await className(page, "#banner"), "callout hidden");
    });
  });

  it("a second close request while the question is open quits at once", async () => {
    await withLauncher(running(), async ({ page }) => {
      await waitForText(page, "#play-btn", "Update");
      await page.click("#play-btn");
      await waitForHeld(page, "apply_update");
      await closeRequest(page);
      assert.equal(await askOpen(page), true);
      await closeRequest(page);
      await waitForCalls(page, "quit_launcher");
      assert.deepEqual((await commands(page)).slice(4), ["quit_launcher"]);
    });
  });
});

describe("verify and repair", () => {
  it("verifies, finds damage, repairs with a deep check and an update", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({ installed_version: "1.5.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [
          { ok: upToDatePlan() },
          { ok: updatePlan({ current_version: "1.5.0", target_version: "1.5.0" }, 3) },
          { ok: upToDatePlan() },
        ],
        verify_install: [
          { hold: true },
          { ok: { version: "1.5.0", checked: 12, damaged: [], missing: [] } },
        ],
        apply_update: [{ ok: null }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Play");
        await page.click("#open-settings");
        await page.click("#verify-btn");
        await waitForHeld(page, "verify_install");
        await emit(page, "brimvale://progress", { phase: "verify", file: "data/a.pak", bytes_done: 10, bytes_total: 100, percent: 10 });
        assert.equal(await text(page, "#status-line"), "Verifying — data/a.pak");
        assert.equal(await page.locator("#play-btn").isDisabled(), true);
        await release(page, "verify_install", { ok: { version: "1.5.0", checked: 12, damaged: ["bin/game"], missing: ["data/a.pak", "data/b.pak"] } });
        await waitForText(page, "#play-btn", "Repair");
        assert.deepEqual(
          [await text(page, "#hero-kicker"), await text(page, "#hero-title")],
          ["Repair needed", "Repair needed — 3 files"],
        );

        await page.click("#play-btn");
        await waitForText(page, "#play-btn", "Play");
        assert.deepEqual((await calls(page)).slice(3), [
          { command: "verify_install", args: {} },
          { command: "check_update", args: { deep: true } },
          { command: "apply_update", args: {} },
          { command: "get_state", args: {} },
          { command: "check_update", args: {} },
        ]);
        assert.equal(await text(page, "#hero-title"), "Ready to play");

        await page.click("#open-settings");
        await page.click("#verify-btn");
        await waitForText(page, "#status-line", "All 12 files verified");
        assert.equal(await text(page, "#play-btn"), "Play");
      },
    );
  });

  it("reads a plan for the installed version as a damaged install", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({ installed_version: "1.1.0" }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan({ current_version: "1.1.0", target_version: "1.1.0" }, 2) }, { hold: true }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Repair");
        assert.deepEqual(
          [await text(page, "#hero-kicker"), await text(page, "#hero-title")],
          ["Repair needed", "Repair needed — 2 files"],
        );
        await page.click("#play-btn");
        await waitForHeld(page, "check_update");
        assert.deepEqual((await calls(page)).at(-1), { command: "check_update", args: { deep: true } });
        assert.equal(await text(page, "#play-btn"), "Working…");
      },
    );
  });
});

describe("moving the game", () => {
  const mib = 1024 * 1024;
  const start = stateView({ installed_version: "1.5.0" });
  const moved = stateView({ installed_version: "1.5.0", install_dir: "/mnt/games" }, { install_dir: "/mnt/games" });
  const cases = [
    {
      name: "moves with the size of the installed version, then saves the other changes",
      plan: upToDatePlan({ disk_bytes: 1.5 * mib, free_bytes: 20 * mib }),
      question: "Move the installed game (1.5 MB) to /mnt/games?",
      answer: "Move",
      made: [
        { command: "move_install", args: { to: "/mnt/games" } },
        { command: "save_settings", args: { newSettings: { ...start.settings, install_dir: "/mnt/games", profile: "alt", download_limit_kbps: 0 } } },
        { command: "check_update", args: {} },
      ],
    },
    {
      name: "installs afresh, leaving out a size it does not know",
      plan: updatePlan({ target_version: "1.6.0", disk_bytes: 9 * mib }),
      question: "Move the installed game to /mnt/games?",
      answer: "Install fresh",
      made: [
        { command: "save_settings", args: { newSettings: { ...start.settings, install_dir: "/mnt/games", profile: "alt", download_limit_kbps: 0 } } },
        { command: "check_update", args: {} },
      ],
    },
    {
      name: "goes back to the form on cancel",
      plan: upToDatePlan(),
      question: "Move the installed game to /mnt/games?",
      answer: "Cancel",
      made: [],
    },
  ];
  for (const move of cases) {
    it(move.name, async () => {
      await withLauncher(
        {
          get_state: [{ ok: start }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ ok: move.plan }],
          move_install: [{ ok: moved }],
          save_settings: [{ ok: moved }],
        },
        async ({ page }) => {
          await page.waitForFunction(() => window.__bridge.calls.length >= 3);
          await settle(page);
          await page.click("#open-settings");
          await page.fill("#set-install", " /mnt/games ");
          await page.fill("#set-profile", "alt");
          await page.click("#save-settings");
          assert.equal(await askOpen(page), true);
          assert.equal(await text(page, "#ask-text"), move.question);
          assert.deepEqual(await askChoices(page), ["Move", "Install fresh", "Cancel"]);
          await page.click(`#ask-actions >> text=${move.answer}`);
          if (move.made.length > 0) {
            await waitForCalls(page, "check_update", 2);
          } else {
            await settle(page);
            assert.equal(await page.locator("#settings-dialog").evaluate((node) => node.open), true);
            assert.equal(await page.inputValue("#set-profile"), "alt");
          }
          assert.deepEqual((await calls(page)).slice(3), move.made);
        },
      );
    });
  }
});

describe("disk space", () => {
  const mib = 1024 * 1024;
  const cases = [
    {
      name: "enough free space",
      plan: updatePlan({ disk_bytes: 300 * mib, free_bytes: 2048 * mib }),
      chips: ["300 MB on disk", "chip"], free: ["2.0 GB free", "chip"], banner: "callout hidden",
    },
    {
      name: "less free space than the update writes",
      plan: updatePlan({ disk_bytes: 300 * mib, free_bytes: 200 }),
      chips: ["300 MB on disk", "chip"], free: ["200 B free", "chip full"], banner: "callout warning",
    },
    {
      name: "free space unknown",
      plan: updatePlan({ disk_bytes: 0, free_bytes: null }),
      chips: ["0 B on disk", "chip"], free: null, banner: "callout hidden",
    },
  ];
  for (const disk of cases) {
    it(`shows the size on disk and the free space: ${disk.name}`, async () => {
      await withLauncher(
        {
          get_state: [{ ok: stateView() }],
          check_launcher_update: [{ ok: noLauncherUpdate }],
          check_update: [{ ok: disk.plan }],
        },
        async ({ page }) => {
          await waitForText(page, "#play-btn", "Update");
          const shown = await chips(page);
          assert.deepEqual(shown.slice(4), disk.free ? [disk.chips, disk.free] : [disk.chips]);
          assert.equal(await className(page, "#banner"), disk.banner);
          if (disk.banner === "callout warning") {
            // The plan's three files of 100 bytes each.
            assert.deepEqual((await bannerState(page)).slice(1), ["Not enough free space", "This update writes 300 B; only 200 B is free."]);
          }
        },
      );
    });
  }
});

describe("accessibility", () => {
  it("announces the status politely, keeps the progress bar's values and hides the glyphs", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView() }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
        apply_update: [{ hold: true }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        assert.deepEqual(
          await page.$eval("#status-line", (node) => [node.getAttribute("role"), node.getAttribute("aria-live")]),
          ["status", "polite"],
        );
        const bar = () => page.$eval("[role=progressbar]", (node) =>
          ["aria-valuemin", "aria-valuemax", "aria-valuenow"].map((name) => node.getAttribute(name)));
        assert.deepEqual(await bar(), ["0", "100", "0"]);
        await page.click("#play-btn");
        await waitForHeld(page, "apply_update");
        await emit(page, "brimvale://progress", { phase: "download", file: "a", bytes_done: 1, bytes_total: 2, percent: 61.6 });
        assert.deepEqual(await bar(), ["0", "100", "62"]);

        // Names without the decorative glyphs; every glyph hidden.
        assert.equal(await page.getByRole("button", { name: "Working…", exact: true }).count(), 1);
        assert.equal(await page.getByRole("button", { name: "Pause", exact: true }).count(), 1);
        const glyphs = await page.$$eval(".emblem, .callout-icon", (nodes) => nodes.map((node) => node.getAttribute("aria-hidden")));
        assert.ok(glyphs.length >= 3 && glyphs.every((hidden) => hidden === "true"), JSON.stringify(glyphs));
        assert.deepEqual(
          await page.$$eval("#settings-dialog, #ask-dialog", (nodes) => nodes.map((node) => node.tagName)),
          ["DIALOG", "DIALOG"],
        );
      },
    );
  });

  it("reaches the main controls by keyboard", async () => {
    await withLauncher(
      {
        get_state: [{ ok: stateView({ playable: true }) }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ err: { kind: "network", message: "network: timed out" } }],
        launch_game: [{ ok: { pid: 1, command: ["/games/Brimvale"] } }],
      },
      async ({ page }) => {
        await waitForText(page, "#offline-btn", "Play 1.4.0 offline");
        const reached = [];
        for (let step = 0; step < 8; step += 1) {
          await page.keyboard.press("Tab");
          reached.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent));
        }
        for (const id of ["open-settings", "offline-btn", "play-btn"]) {
          assert.ok(reached.includes(id), `${id} in ${JSON.stringify(reached)}`);
        }
        await page.focus("#offline-btn");
        await page.keyboard.press("Enter");
        await waitForCalls(page, "launch_game");
      },
    );
  });
});

describe("download speed limit", () => {
  it("fills the field, refuses a negative limit and saves a whole number", async () => {
    const start = stateView({}, { download_limit_kbps: 500 });
    await withLauncher(
      {
        get_state: [{ ok: start }],
        check_launcher_update: [{ ok: noLauncherUpdate }],
        check_update: [{ ok: updatePlan() }],
        save_settings: [{ ok: start }],
      },
      async ({ page }) => {
        await waitForText(page, "#play-btn", "Update");
        await page.click("#open-settings");
        assert.equal(await page.inputValue("#set-limit"), "500");
        assert.equal(await text(page, "label[for=set-limit]"), "Download speed limit (kB/s, 0 = none)");
        for (const refused of ["-3", "1.5"]) {
          await page.fill("#set-limit", refused);
          await page.click("#save-settings");
          await settle(page);
          assert.equal(await page.locator("#settings-dialog").evaluate((node) => node.open), true, refused);
        }
        await page.fill("#set-limit", "750");
        await page.click("#save-settings");
        await waitForCalls(page, "save_settings");
        const saved = (await calls(page)).find((call) => call.command === "save_settings");
        assert.equal(saved.args.newSettings.download_limit_kbps, 750);
      },
    );
  });
});
