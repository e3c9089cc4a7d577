// The browser shell as the player's browser meets it: run by browser_test.sh against the real
// launcher, whose page address is BRIMVALE_PAGE_URL.
import assert from "node:assert/strict";
import { request } from "node:http";
import { after, before, describe, it } from "node:test";
import { CSP, startBrowser } from "../ui/support.mjs";

const pageUrl = new URL(process.env.BRIMVALE_PAGE_URL);
const token = pageUrl.hash.slice(1);
const port = Number(pageUrl.port);
const own = `127.0.0.1:${port}`;

// A request as any program could send it, every header chosen by the test.
function send({ method, path, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const outgoing = request(
      { host: "127.0.0.1", port, method, path, headers, setHost: false },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => {
          text += chunk;
          // An event stream that was let in stays open: its first line is enough.
          if (response.headers["content-type"]?.startsWith("text/event-stream")) {
            response.destroy();
          }
        });
        response.on("close", () => resolve({ status: response.statusCode, headers: response.headers, text }));
      },
    );
    outgoing.on("error", reject);
    outgoing.end(body);
  });
}

describe("requests", () => {
  const withToken = { Host: own, "X-Brimvale-Token": token };
  const cases = [
    ["the page", "GET", "/", { Host: own }, 200],
    ["the page by localhost", "GET", "/index.html", { Host: `localhost:${port}` }, 200],
    ["a command with the token", "POST", "/api/command/get_state", { ...withToken, Origin: `http://${own}` }, 200],
    ["a failing command", "POST", "/api/command/no_such_command", withToken, 422],
    ["a command without the token", "POST", "/api/command/get_state", { Host: own }, 403],
    ["a command with a wrong token", "POST", "/api/command/get_state", { ...withToken, "X-Brimvale-Token": `${token.slice(1)}A` }, 403],
    ["a command with an empty token", "POST", "/api/command/get_state", { ...withToken, "X-Brimvale-Token": "" }, 403],
    ["the token in the query", "POST", `/api/command/get_state?token=${token}`, { Host: own }, 403],
    ["events without the token", "GET", "/api/events", { Host: own }, 403],
    ["a foreign Host", "POST", "/api/command/get_state", { ...withToken, Host: `brimvale.example:${port}` }, 403],
    ["a foreign Host for the page", "GET", "/", { Host: "brimvale.example" }, 403],
    ["another port in Host", "POST", "/api/command/get_state", { ...withToken, Host: `127.0.0.1:${port + 1}` }, 403],
    ["no Host", "GET", "/", {}, 403],
    ["a foreign Origin", "POST", "/api/command/get_state", { ...withToken, Origin: "http://brimvale.example" }, 403],
    ["an https Origin", "POST", "/api/command/get_state", { ...withToken, Origin: `https://${own}` }, 403],
    ["the null Origin", "POST", "/api/command/get_state", { ...withToken, Origin: "null" }, 403],
    ["a command by GET", "GET", "/api/command/get_state", withToken, 405],
    ["events by POST", "POST", "/api/events", withToken, 405],
    ["the page by POST", "POST", "/", { Host: own }, 405],
    ["the page by DELETE", "DELETE", "/index.html", { Host: own }, 405],
    ["an unknown path", "GET", "/no-such-file.js", { Host: own }, 404],
  ];
  for (const [name, method, path, headers, status] of cases) {
    it(`${name}: ${status}`, async () => {
      const response = await send({ method, path, headers, body: method === "POST" ? "{}" : undefined });
      assert.equal(response.status, status, response.text);
    });
  }

  it("hands a command the arguments in its body", async () => {
    const response = await send({
      method: "POST",
      path: "/api/command/open_folder",
      headers: { ...withToken, "Content-Type": "application/json" },
      body: JSON.stringify({ path: 5 }),
    });
    assert.equal(response.status, 422);
    assert.equal(JSON.parse(response.text), "invalid args `path` for command `open_folder`: invalid type: expected a string");
  });

  it("serves the page under the window's content security policy, the page API first", async () => {
    const response = await send({ method: "GET", path: "/", headers: { Host: own } });
    assert.equal(response.headers["content-security-policy"], CSP);
    assert.match(response.headers["content-type"], /^text\/html/);
    assert.ok(response.text.indexOf('<script src="/brimvale-shell.js">') < response.text.indexOf("lib/app.js"));
  });
});

describe("the page", () => {
  let browser;
  let page;
  const errors = [];

  before(async () => {
    browser = await startBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(pageUrl.href);
  });

  after(async () => {
    // Closing the browser ends the event stream: the launcher is left to end by itself.
    await browser?.close();
  });

  it("takes the token out of the address and shows the check against the server", async () => {
    assert.equal(new URL(page.url()).hash, "");
    await page.waitForFunction(() => document.querySelector("#play-btn")?.textContent === "Install", null, {
      timeout: 60_000,
    });
    // A reload keeps working: the tab remembers the token.
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#play-btn")?.textContent === "Install", null, {
      timeout: 60_000,
    });
  });

  it("answers calls with results and error values", async () => {
    const outcomes = await page.evaluate(async () => {
      const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
      return {
        state: await settle(window.brimvale.invoke("get_state")),
        unknown: await settle(window.brimvale.invoke("no_such_command")),
        badArgs: await settle(window.brimvale.invoke("open_folder", { path: 7 })),
      };
    });
    assert.equal(outcomes.state.ok.launcher_version, "1.0.2");
    assert.deepEqual(outcomes.unknown, { err: "command no_such_command not found" });
    assert.equal(typeof outcomes.badArgs.err, "string");
  });

  it("installs the release, its progress arriving as events", async () => {
    await page.evaluate(() => {
      window.progressSeen = [];
      window.brimvale.listen("brimvale://progress", ({ payload }) => window.progressSeen.push(payload.phase));
    });
    await page.click("#play-btn");
    // Done when the button offers Play, failed when the banner shows.
    await page.waitForFunction(
      () =>
        document.querySelector("#play-btn")?.textContent === "Play" ||
        !document.querySelector("#banner").classList.contains("hidden"),
      null,
      { timeout: 300_000 },
    );
    assert.equal(await page.textContent("#play-btn"), "Play", await page.textContent("#banner"));
    const phases = await page.evaluate(() => window.progressSeen);
    assert.ok(phases.includes("download"), `phases: ${phases}`);
    assert.equal(phases.at(-1), "done");
  });

  it("shows a refused call in the banner: the folder is typed, there is no dialog", async () => {
    await page.click("#open-settings");
    await page.click("#browse-install");
    await page.waitForFunction(() => !document.querySelector("#banner").classList.contains("hidden"));
    assert.equal(await page.textContent("#banner-title"), "Could not choose a folder");
    assert.match(await page.textContent("#banner-body"), /type the folder's path/);
    assert.deepEqual(errors, []);
  });
});
