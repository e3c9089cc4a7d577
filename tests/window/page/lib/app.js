// Checks the window from inside: the page API, command results and both kinds of error value,
// the content security policy, the asset scheme and the event stream. The report travels out in
// the settings file, which the test reads.
const api = window.brimvale;
const report = {};
const phase = document.getElementById("phase");

report.api = typeof api === "object" && ["invoke", "listen", "pickFolder"].every((name) => typeof api[name] === "function");

// Events: numbered from the first one heard; every later one must follow without a gap.
const events = { first: null, received: 0, gaps: 0, batches: 0 };
let inBatch = false;
const enough = new Promise((resolve) => {
  api.listen("brimvale://check", ({ payload }) => {
    if (events.received === 20000) {
      return;
    }
    if (!inBatch) {
      inBatch = true;
      events.batches += 1;
      queueMicrotask(() => { inBatch = false; });
    }
    if (events.first === null) {
      events.first = payload.seq;
    } else if (payload.seq !== events.first + events.received) {
      events.gaps += 1;
    }
    events.received += 1;
    if (events.received === 20000) {
      resolve();
    }
  });
});

// Frames drawn while the events flow.
let frames = 0;
const countFrames = () => { frames += 1; requestAnimationFrame(countFrames); };
requestAnimationFrame(countFrames);
const started = performance.now();

const violations = [];
document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));

const outcome = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error, type: typeof error };
  }
};
const loadImage = (src) => new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve("loaded");
  image.onerror = () => resolve("blocked");
  image.src = src;
});
const tick = () => new Promise((resolve) => setTimeout(resolve, 50));

const view = await api.invoke("get_state");
report.launcher_version = view.launcher_version;
report.unknown = await outcome(api.invoke("no_such_command"));
report.bad_args = await outcome(api.invoke("open_folder", { path: 5 }));
report.sync_error = await outcome(api.invoke("launch_game"));
const settings = { ...view.settings, profile: "window-check", server_url: "http://127.0.0.1:9" };
report.saved = (await api.invoke("save_settings", { newSettings: settings })).settings.profile;
report.async_error = await outcome(api.invoke("check_update"));

const inline = document.createElement("script");
inline.textContent = "window.inlineRan = true;";
document.head.append(inline);
await tick();
report.inline_script = window.inlineRan === true ? "ran" : "blocked";
report.data_image = await loadImage("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
report.remote_image = await loadImage("http://127.0.0.1:9/remote.png");
report.stylesheet = getComputedStyle(document.getElementById("title")).color;
report.missing = await fetch("missing.txt").then((response) => response.status, (error) => `failed: ${error}`);
report.index = await fetch("index.html").then(
  (response) => `${response.status} ${response.headers.get("content-type")}`, (error) => `failed: ${error}`);

// Links followed without a click of the player's: nothing opens, the window stays on the page.
const follow = (href, target) => {
  const link = document.createElement("a");
  link.href = href;
  if (target) {
    link.target = target;
  }
  document.body.append(link);
  link.click();
  link.remove();
};
follow("mailto:script@brimvale.example", "_blank");
follow("file:///etc/hostname", "_blank");
follow("http://127.0.0.1:9/away", null);
await tick();
await tick();
report.location = location.href;

await Promise.race([enough, new Promise((resolve) => setTimeout(resolve, 30000))]);
report.events = events;
report.frames_per_second = Math.round(frames / ((performance.now() - started) / 1000));
report.violations = [...new Set(violations)].sort();

const show = () => { document.getElementById("report").textContent = JSON.stringify(report, null, 2); };
show();
const save = (profile) => api.invoke("save_settings", {
  newSettings: { ...settings, profile, server_url: `http://127.0.0.1:9/#${JSON.stringify(report)}` },
});
// Links the test clicks from outside, as the player would: a mail link that opens in a new
// window, a phone link clicked with Ctrl and a mail link clicked plainly. Only the first two go
// to the desktop. They are in place before the report is saved, which is the test's signal to
// click.
const clicked = new Set();
const allClicked = new Promise((resolve) => {
  document.querySelectorAll("#links a").forEach((link) => link.addEventListener("click", () => {
    clicked.add(link.id);
    if (clicked.size === 3) {
      setTimeout(resolve, 200);
    }
  }));
});
document.getElementById("links").hidden = false;
phase.textContent = "waiting for link clicks";
await save("window-check-done");
await allClicked;

// The folder picker last: the test answers the dialog from outside.
phase.textContent = "waiting for the folder picker";
report.picked = await api.pickFolder({ defaultPath: `${view.install_dir}/not/yet` });
show();
await save("window-check-picked");
phase.textContent = "done";
