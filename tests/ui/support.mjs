// Shared pieces of the page tests: a static server for the staged page with the window's content
// security policy, headless Chromium, a scripted stand-in for the native bridge, and fixtures.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, stat, mkdir } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { readFileSync } from "node:fs";
import { dirname, extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const STAGE_DIR = resolve(process.env.BRIMVALE_UI_DIR ?? "build/dev/ui");
export const SCREENSHOT_DIR = resolve(process.env.BRIMVALE_UI_SCREENSHOT_DIR ?? "build/dev/screenshots/ui");

export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self'; script-src 'self'; connect-src 'self'";

const CONTENT_TYPES = new Map([
  [".html", "text/html; charset=utf-8"],
  [".js", "text/javascript; charset=utf-8"],
  [".css", "text/css; charset=utf-8"],
  [".ttf", "font/ttf"],
  [".txt", "text/plain; charset=utf-8"],
]);

// The server stops by itself after this long even if a test run is abandoned.
const SERVER_LIFETIME_MS = 10 * 60 * 1000;

export async function startServer(root = STAGE_DIR) {
  const server = createServer(async (request, response) => {
    try {
      const { pathname } = new URL(request.url, "http://127.0.0.1");
      const relative = pathname === "/" ? "/index.html" : decodeURIComponent(pathname);
      const file = resolve(root, `.${relative}`);
      const type = CONTENT_TYPES.get(extname(file));
      if (!file.startsWith(root + sep) || !type || !(await stat(file)).isFile()) {
        throw new Error("not served");
      }
      const body = await readFile(file);
      response.writeHead(200, {
        "Content-Type": type,
        "Content-Length": body.length,
        "Content-Security-Policy": CSP,
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end("not found");
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const lifetime = setTimeout(() => server.close(), SERVER_LIFETIME_MS);
  lifetime.unref();
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async close() {
      clearTimeout(lifetime);
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    },
  };
}

export async function startBrowser() {
  const userDataDir = await mkdtemp(join(tmpdir(), "brimvale-ui-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
    viewport: { width: 1080, height: 660 },
    timeout: 60_000,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs inside the page before its module: a window.brimvale that records every call and answers
// from scripted outcomes. An outcome is {ok: value}, {err: value} or {hold: true}; a held call
// waits until the test releases it. Each command's list is consumed in order and its last
// outcome repeats.
function installFakeBridge({ responses }) {
  const calls = [];
  const listeners = new Map();
  const scripts = new Map(Object.entries(responses));
  const held = new Map();
  const violations = [];

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const nextOutcome = (command) => {
    const list = scripts.get(command);
    if (!list || list.length === 0) {
      return { err: `command ${command} not found` };
    }
    return list.length > 1 ? list.shift() : list[0];
  };
  const settle = (outcome, resolve, reject) => {
    if ("err" in outcome) {
      reject(outcome.err);
    } else {
      resolve(outcome.ok === undefined ? null : outcome.ok);
    }
  };
  const answer = (command) =>
    new Promise((resolve, reject) => {
      const outcome = nextOutcome(command);
      if (outcome.hold) {
        if (!held.has(command)) {
          held.set(command, []);
        }
        held.get(command).push({ resolve, reject });
        return;
      }
      // The real bridge never answers in the same task.
      setTimeout(() => settle(outcome, resolve, reject), 0);
    });

  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(event.violatedDirective);
  });

  window.__bridge = {
    calls,
    violations,
    script(command, outcomes) {
      scripts.set(command, outcomes);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) {
        handler({ payload });
      }
    },
    held(command) {
      return held.get(command)?.length ?? 0;
    },
    release(command, outcome) {
      const waiting = held.get(command).shift();
      settle(outcome, waiting.resolve, waiting.reject);
    },
  };

  window.brimvale = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) });
      return answer(command);
    },
    listen(event, handler) {
      if (!listeners.has(event)) {
        listeners.set(event, []);
      }
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
    pickFolder(options) {
      calls.push({ command: "pickFolder", args: copy(options) });
      return answer("pickFolder");
    },
  };
}

// Opens the launcher page with the given scripted outcomes. `answers.confirm` decides the next
// confirmation boxes (true accepts); every box is recorded in `seen.dialogs`.
export async function openLauncher(context, server, responses, options = {}) {
  const page = await context.newPage();
  if (options.viewport) {
    await page.setViewportSize(options.viewport);
  }
  if (options.reducedMotion) {
    await page.emulateMedia({ reducedMotion: options.reducedMotion });
  }
  if (options.clock) {
    // The page's timers and performance.now() run on a clock the test can stop and advance.
    await page.clock.install({ time: options.clock });
  }
  const seen = { console: [], errors: [], dialogs: [] };
  const answers = { confirm: false };
  page.on("console", (message) => seen.console.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => seen.errors.push(error.message));
  page.on("dialog", async (dialog) => {
    seen.dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (answers.confirm) {
      await dialog.accept();
    } else {
      await dialog.dismiss();
    }
  });
  await page.addInitScript(installFakeBridge, { responses });
  await page.goto(`${server.url}/index.html`);
  return { page, seen, answers };
}

export const text = (page, selector) => page.locator(selector).textContent();
export const className = (page, selector) => page.locator(selector).getAttribute("class");
export const calls = (page) => page.evaluate(() => window.__bridge.calls);
export const commands = async (page) => (await calls(page)).map((call) => call.command);

export async function waitForText(page, selector, expected) {
  try {
    await page.waitForFunction(
      ([target, wanted]) => document.querySelector(target)?.textContent === wanted,
      [selector, expected],
      { timeout: 5000 },
    );
  } catch {
    assert.equal(await text(page, selector), expected, `text of ${selector}`);
  }
}

export async function waitForCalls(page, command, count = 1) {
  await page.waitForFunction(
    ([name, wanted]) => window.__bridge.calls.filter((call) => call.command === name).length >= wanted,
    [command, count],
    { timeout: 5000 },
  );
}

export async function waitForHeld(page, command) {
  await page.waitForFunction((name) => window.__bridge.held(name) > 0, command, { timeout: 5000 });
}

export const release = (page, command, outcome) =>
  page.evaluate(([name, value]) => window.__bridge.release(name, value), [command, outcome]);

export const emit = (page, event, payload) =>
  page.evaluate(([name, value]) => window.__bridge.emit(name, value), [event, payload]);

// Lets every answer already due reach the page (each arrives in its own task).
export const settle = (page) => page.evaluate(() => new Promise((done) => setTimeout(done, 50)));

export async function chips(page) {
  return page.$$eval("#hero-chips > *", (nodes) => nodes.map((node) => [node.textContent, node.className]));
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

// Fixtures shaped like the native records.
export const DEFAULT_ORIGIN = "https://dist.brimvale.example";
// The development key's public half, from the one file that holds it.
export const SIGNING_KEY = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../support/dev_key"), "utf8")
  .match(/^public=(.*)$/m)[1];
const DATA_DIR = "/home/player/.local/share/Brimvale";

export function settings(overrides = {}) {
  return {
    server_url: null,
    channel: "stable",
    install_dir: null,
    profile: "default",
    extra_args: [],
    close_on_launch: true,
    auto_update: true,
    deep_verify: false,
    ...overrides,
  };
}

export function stateView(overrides = {}, settingsOverrides = {}) {
  const current = settings(settingsOverrides);
  return {
    settings: current,
    server_url: current.server_url ?? DEFAULT_ORIGIN,
    default_server_url: DEFAULT_ORIGIN,
    install_dir: current.install_dir ?? `${DATA_DIR}/client/${current.channel}`,
    config_dir: `${DATA_DIR}/config/client/${current.profile}`,
    installed_version: "1.4.0",
    entry_point: "Brimvale",
    launcher_version: "1.0.2",
    signing_key: SIGNING_KEY,
    ...overrides,
  };
}

export function updatePlan(overrides = {}, actionCount = 3) {
  const actions = Array.from({ length: actionCount }, (_, index) => ({
    kind: "full",
    file: { path: `data/pack${index}.pak`, size: 100, sha256: "0".repeat(64), url: "https://cdn.example/f", exec: false },
  }));
  return {
    current_version: "1.4.0",
    target_version: "1.5.0",
    up_to_date: false,
    actions,
    download_bytes: 250,
    full_bytes: 1000,
    removed: [],
    notes: "Harbour district opens.\nFaster loading.",
    ...overrides,
  };
}

export function upToDatePlan(overrides = {}) {
  return updatePlan({ up_to_date: true, download_bytes: 0, full_bytes: 0, ...overrides }, 0);
}

export const noLauncherUpdate = {
  available: false,
  current_version: "1.0.2",
  latest_version: "1.0.2",
  download_bytes: 0,
  notes: "",
};
