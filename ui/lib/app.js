// The launcher page. It holds no update logic: it renders what the native side reports, turns
// clicks into named commands of the native bridge and shows the progress events it receives.
// Everything native is reached through window.brimvale, which the window injects before this
// module runs.

const CHANNELS = [
  { id: "stable", label: "Live" },
  { id: "ptr", label: "Test" },
];

// A Map rather than an object literal, so a phase such as "constructor" is not mistaken for a
// known one.
const PHASE_VERBS = new Map([
  ["download", "Downloading"],
  ["patch", "Downloading patch"],
  ["apply", "Applying patch"],
  ["launcher", "Updating launcher"],
  ["done", "Done"],
  ["verify", "Verifying"],
  ["move", "Moving"],
  ["copy", "Copying"],
]);

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// The transfer rate is a moving average over the last RATE_WINDOW_MS of progress events; it is
// unknown until RATE_SHORTEST_MS of them have been seen. Samples closer than RATE_SAMPLE_MS are
// merged, so a fast transfer's many events keep a bounded list. The text is refreshed every
// RATE_REFRESH_MS, which also lets a stalled transfer's rate fall to nothing.
const RATE_WINDOW_MS = 5000;
const RATE_SHORTEST_MS = 1000;
const RATE_SAMPLE_MS = 100;
const RATE_REFRESH_MS = 1000;

const NO_NOTES = "No release notes for this version.";
const REPAIR_QUESTION =
  "Delete the installed client and download it again?\n\n" +
  "Your settings and configuration are stored separately and will not be affected.";
const CLOSE_QUESTION = "An update is running. Pause it and quit?";
const UNREACHABLE = "Could not reach the update server";

const state = {
  view: null,
  plan: null,
  launcherUpdate: null,
  busy: false,
  // What runs while busy: "update", "launcher", "verify" or "move".
  running: null,
  // Why the last check failed: {kind: "network" | "missing" | "other", error}; null after a
  // successful check or a change of channel or folder.
  checkFailure: null,
  // Files a verification found damaged or missing: {count}; null when none are known.
  damage: null,
  // The last progress event, and what it said when a client update was paused.
  progress: null,
  paused: null,
};

// What a click on the main button does; null until the first render decides it.
let mainMode = null;
// The client update that runs, so that quitting can wait for it to wind down.
let currentRun = null;
let pauseRequested = false;

const bridge = window.brimvale;
const byId = (id) => document.getElementById(id);

const els = {
  brandVersion: byId("brand-version"),
  channelPicker: byId("channel-picker"),
  openSettings: byId("open-settings"),
  launcherVersion: byId("launcher-version"),
  heroKicker: byId("hero-kicker"),
  heroTitle: byId("hero-title"),
  heroSub: byId("hero-sub"),
  heroChips: byId("hero-chips"),
  notesVersion: byId("notes-version"),
  notesBody: byId("notes-body"),
  banner: byId("banner"),
  bannerTitle: byId("banner-title"),
  bannerBody: byId("banner-body"),
  statusLine: byId("status-line"),
  statusBytes: byId("status-bytes"),
  statusRate: byId("status-rate"),
  progressBar: byId("progress-bar"),
  progressFill: byId("progress-fill"),
  cancelBtn: byId("cancel-btn"),
  offlineBtn: byId("offline-btn"),
  playBtn: byId("play-btn"),
  dialog: byId("settings-dialog"),
  form: byId("settings-form"),
  server: byId("set-server"),
  install: byId("set-install"),
  browse: byId("browse-install"),
  profile: byId("set-profile"),
  args: byId("set-args"),
  closeOnLaunch: byId("set-close"),
  autoUpdate: byId("set-auto"),
  deepVerify: byId("set-deep"),
  limit: byId("set-limit"),
  configDir: byId("set-configdir"),
  signingKey: byId("set-signingkey"),
  openConfig: byId("open-config"),
  openInstall: byId("open-install"),
  verify: byId("verify-btn"),
  repair: byId("repair-btn"),
  save: byId("save-settings"),
  askDialog: byId("ask-dialog"),
  askText: byId("ask-text"),
  askActions: byId("ask-actions"),
};

function invoke(command, args = {}) {
  return bridge.invoke(command, args);
}

export function formatBytes(count) {
  if (!count) {
    return "0 B";
  }
  // Stepping up by whole powers avoids the rounding of a logarithm right at a power of 1024.
  let index = 0;
  while (index < BYTE_UNITS.length - 1 && count >= 1024 ** (index + 1)) {
    index += 1;
  }
  const value = count / 1024 ** index;
  const shown = value >= 100 || index === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${BYTE_UNITS[index]}`;
}

// "0:07", "12:34", "1:02:03".
export function formatDuration(seconds) {
  const total = Math.max(0, Math.floor(seconds));
  const two = (value) => String(value).padStart(2, "0");
  const minutes = Math.floor(total / 60);
  const rest = two(total % 60);
  return total >= 3600 ? `${Math.floor(total / 3600)}:${two(minutes % 60)}:${rest}` : `${minutes}:${rest}`;
}

// The rate of a run from its progress events, times in milliseconds. Every advance of
// `bytes_done` counts except the run's first event, which may report what a resumed cache file
// already held. A run starts afresh when `bytes_total` changes or `bytes_done` goes back.
export class RateMeter {
  constructor() {
    this.reset();
  }

  reset() {
    this.samples = [];
    this.moved = 0;
    this.done = 0;
    this.total = 0;
  }

  add(now, progress) {
    const done = Number(progress?.bytes_done) || 0;
    const total = Number(progress?.bytes_total) || 0;
    const samples = this.samples;
    if (samples.length === 0 || total !== this.total || done < this.done) {
      this.samples = [{ at: now, moved: 0 }];
      this.moved = 0;
    } else {
      this.moved += done - this.done;
      const sample = { at: now, moved: this.moved };
      if (samples.length >= 2 && now - samples[samples.length - 2].at < RATE_SAMPLE_MS) {
        samples[samples.length - 1] = sample;
      } else {
        samples.push(sample);
      }
      // The oldest sample kept is the newest one at or before the window's start: the baseline.
      while (samples.length > 2 && samples[1].at <= now - RATE_WINDOW_MS) {
        samples.shift();
      }
    }
    this.done = done;
    this.total = total;
  }

  // Bytes per second up to `now`, or null while unknown.
  bytesPerSecond(now) {
    if (this.samples.length === 0) {
      return null;
    }
    let base = this.samples[0];
    for (const sample of this.samples) {
      if (sample.at > now - RATE_WINDOW_MS) {
        break;
      }
      base = sample;
    }
    const span = now - base.at;
    if (span < RATE_SHORTEST_MS) {
      return null;
    }
    return ((this.moved - base.moved) * 1000) / span;
  }

  // Whole seconds until the run's last byte at that rate; null while the rate is unknown or
  // below one byte a second, and once every byte is there.
  secondsLeft(now) {
    const rate = this.bytesPerSecond(now);
    const remaining = Math.max(0, this.total - this.done);
    if (rate === null || rate < 1 || remaining === 0) {
      return null;
    }
    return Math.ceil(remaining / rate);
  }
}

// "1.5 MB/s · 0:42 left", the rate alone while the time left is unknown, empty while the rate is.
export function rateText(rate, secondsLeft) {
  if (rate === null || rate === undefined) {
    return "";
  }
  const speed = `${formatBytes(rate)}/s`;
  return secondsLeft === null || secondsLeft === undefined ? speed : `${speed} · ${formatDuration(secondsLeft)} left`;
}

export function errorText(error) {
  if (error === undefined || error === null || error === "") {
    return "Unknown error";
  }
  if (typeof error === "string") {
    return error;
  }
  if (typeof error === "object" && error.message) {
    return String(error.message);
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function isInstalled() {
  return Boolean(state.view && state.view.installed_version);
}

function channelLabel(id) {
  return CHANNELS.find((channel) => channel.id === id)?.label ?? String(id ?? "");
}

// The launcher reports an HTTP answer it did not expect as "bad response from {url}: HTTP
// {status}", and sends it, like a connection that failed, with the kind "network".
const NOT_FOUND = /^bad response from .*: HTTP 404$/s;

export function classifyCheckFailure(error) {
  if (error === null || typeof error !== "object" || error.kind !== "network") {
    return "other";
  }
  return NOT_FOUND.test(String(error.message ?? "")) ? "missing" : "network";
}

// A cancelled run fails with the launcher's own message "cancelled" (kind "error").
export function isCancellation(error) {
  return error !== null && typeof error === "object" && error.kind === "error" && error.message === "cancelled";
}

function missingRelease() {
  return `There is no ${channelLabel(state.view?.settings?.channel)} release yet`;
}

// A plan that is not up to date yet targets the installed version finds the install damaged.
function repairNeeded() {
  const { plan, damage } = state;
  if (damage) {
    return true;
  }
  return Boolean(plan && !plan.up_to_date && isInstalled() && plan.target_version === state.view.installed_version);
}

function repairCount() {
  if (state.damage) {
    return state.damage.count;
  }
  return Array.isArray(state.plan?.actions) ? state.plan.actions.length : 0;
}

function offlinePlayable() {
  return Boolean(
    !state.busy &&
      !state.plan &&
      !state.launcherUpdate?.available &&
      state.checkFailure &&
      state.checkFailure.kind !== "other" &&
      state.view?.playable === true &&
      isInstalled(),
  );
}

function showBanner(kind, title, body) {
  els.banner.className = `callout ${kind}`;
  els.bannerTitle.textContent = title;
  els.bannerBody.textContent = body;
}

function clearBanner() {
  els.banner.className = "callout hidden";
}

function setProgress(percent, status, bytes) {
  const number = Number(percent);
  const clamped = Number.isFinite(number) ? Math.min(100, Math.max(0, number)) : 0;
  els.progressFill.style.width = `${clamped}%`;
  els.progressBar.setAttribute("aria-valuenow", String(Math.round(clamped)));
  if (status !== undefined) {
    els.statusLine.textContent = status;
  }
  if (bytes !== undefined) {
    els.statusBytes.textContent = bytes;
  }
}

const rateMeter = new RateMeter();
let rateTimer = null;

function showRate() {
  const now = performance.now();
  const shown = rateText(rateMeter.bytesPerSecond(now), rateMeter.secondsLeft(now));
  els.statusRate.textContent = shown;
  els.statusRate.classList.toggle("hidden", shown === "");
}

// The rate belongs to a running transfer: it goes when the run ends or the status line moves on.
function stopRate() {
  clearInterval(rateTimer);
  rateTimer = null;
  rateMeter.reset();
  showRate();
}

function renderChannels() {
  const current = state.view?.settings?.channel;
  els.channelPicker.replaceChildren();
  for (const channel of CHANNELS) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = channel.id === current ? "segment active" : "segment";
    button.textContent = channel.label;
    button.dataset.channel = channel.id;
    button.setAttribute("aria-pressed", String(channel.id === current));
    button.addEventListener("click", () => switchChannel(channel.id));
    els.channelPicker.append(button);
  }
}

function chip(text, style) {
  const element = document.createElement("span");
  element.className = style ? `chip ${style}` : "chip";
  element.textContent = text;
  return element;
}

function isByteCount(value) {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

// What the plan writes into the install folder before the files it replaces go: every file it
// brings, whole, whether it arrives whole, as a patch or as a copy from another install.
export function bytesNeeded(plan) {
  if (!plan || plan.up_to_date || !Array.isArray(plan.actions)) {
    return 0;
  }
  return plan.actions.reduce((sum, action) => sum + (Number(action?.file?.size) || 0), 0);
}

function shortOfSpace(plan) {
  return Boolean(plan && isByteCount(plan.free_bytes) && plan.free_bytes < bytesNeeded(plan));
}

function setHeadline(kicker, title, sub) {
  els.heroKicker.textContent = kicker;
  els.heroTitle.textContent = title;
  els.heroSub.textContent = sub;
}

function failureText(failure) {
  if (failure.kind === "missing") {
    return missingRelease();
  }
  return failure.kind === "network" ? UNREACHABLE : "Could not check for updates";
}

function renderHero() {
  const { view, plan } = state;
  const installed = view?.installed_version || "";

  if (view) {
    els.brandVersion.textContent = installed || "not installed";
    els.launcherVersion.textContent = `launcher ${view.launcher_version}`;
  }
  els.notesVersion.textContent = plan?.target_version || installed || "—";
  const notes = plan && typeof plan.notes === "string" ? plan.notes.trim() : "";
  els.notesBody.textContent = notes || NO_NOTES;

  els.heroChips.replaceChildren();
  if (plan) {
    els.heroChips.append(chip(`channel ${view?.settings?.channel ?? ""}`));
    els.heroChips.append(chip(`version ${plan.target_version}`));
    if (!plan.up_to_date) {
      els.heroChips.append(chip(`download ${formatBytes(plan.download_bytes)}`, "online"));
      if (plan.full_bytes > plan.download_bytes) {
        const saved = Math.round((1 - plan.download_bytes / plan.full_bytes) * 100);
        els.heroChips.append(chip(`${saved}% saved by patching`, "online"));
      }
    }
    if (isByteCount(plan.disk_bytes)) {
      els.heroChips.append(chip(`${formatBytes(plan.disk_bytes)} on disk`));
    }
    if (isByteCount(plan.free_bytes)) {
      els.heroChips.append(chip(`${formatBytes(plan.free_bytes)} free`, shortOfSpace(plan) ? "full" : ""));
    }
  }

  if (repairNeeded()) {
    const count = repairCount();
    const sub = state.damage
      ? "Repair checks every file and downloads the damaged ones again."
      : `${count} file(s) to update, ${formatBytes(plan.download_bytes)} to download.`;
    setHeadline("Repair needed", `Repair needed — ${count} files`, sub);
  } else if (!plan) {
    // A failed check names the failure over this channel's own install; otherwise the headline
    // keeps whatever it last showed.
    if (state.checkFailure) {
      const kicker = { missing: "No release", network: "Offline", other: "Check failed" }[state.checkFailure.kind];
      setHeadline(kicker, installed || "Not installed", failureText(state.checkFailure));
    }
  } else if (plan.up_to_date) {
    setHeadline("Up to date", "Ready to play", "Hit Play to start Brimvale.");
  } else {
    const count = Array.isArray(plan.actions) ? plan.actions.length : 0;
    setHeadline(
      installed ? "Update available" : "Install required",
      installed ? `${installed} → ${plan.target_version}` : `Install ${plan.target_version}`,
      `${count} file(s) to update, ${formatBytes(plan.download_bytes)} to download.`,
    );
  }
}

function renderMainButton() {
  let text;
  let mode = mainMode;
  if (state.busy) {
    text = "Working…";
  } else if (state.launcherUpdate?.available) {
    text = `Update launcher → ${state.launcherUpdate.latest_version}`;
    mode = "launcher";
  } else if (state.paused) {
    text = "Resume";
    mode = "resume";
  } else if (repairNeeded()) {
    text = "Repair";
    mode = "repair";
  } else if (!state.plan) {
    text = "Check for updates";
    mode = "check";
  } else if (!state.plan.up_to_date) {
    text = isInstalled() ? "Update" : "Install";
    mode = "update";
  } else {
    text = "Play";
    mode = "play";
  }
  // The "▶" badge comes from the data-icon attribute, so replacing the text keeps it; the name
  // given to assistive technology leaves the badge out.
  els.playBtn.textContent = text;
  els.playBtn.setAttribute("aria-label", text);
  els.playBtn.disabled = state.busy;
  els.playBtn.dataset.mode = mode ?? "";
  mainMode = mode;

  const offline = offlinePlayable();
  els.offlineBtn.textContent = offline ? `Play ${state.view.installed_version} offline` : "";
  els.offlineBtn.classList.toggle("hidden", !offline);
}

function renderAll() {
  renderChannels();
  renderHero();
  renderMainButton();
}

// A change of channel or folder leaves nothing of the last one on the page: the headline shows
// this install until the check that follows answers.
function forgetChecked() {
  state.plan = null;
  state.checkFailure = null;
  state.damage = null;
  state.paused = null;
  setHeadline("Checking", state.view?.installed_version || "Not installed", "Checking for updates…");
}

// The update check's body; gives the plan, or null when the check failed (which it shows).
async function runCheck(args = {}) {
  stopRate();
  setProgress(0, "Checking for updates…", "");
  try {
    const plan = await invoke("check_update", args);
    state.plan = plan;
    state.checkFailure = null;
    clearBanner();
    if (plan.up_to_date) {
      setProgress(100, "Up to date", "");
    } else {
      setProgress(0, "Update ready", "");
    }
    if (shortOfSpace(plan)) {
      showBanner(
        "warning",
        "Not enough free space",
        `This update writes ${formatBytes(bytesNeeded(plan))}; only ${formatBytes(plan.free_bytes)} is free.`,
      );
    }
    return plan;
  } catch (error) {
    state.plan = null;
    const failure = { kind: classifyCheckFailure(error), error };
    state.checkFailure = failure;
    setProgress(0, failure.kind === "other" ? "Update check failed" : failureText(failure));
    showBanner(
      "error",
      failure.kind === "missing" ? missingRelease() : "Could not check for updates",
      errorText(error),
    );
    return null;
  }
}

async function checkForUpdates() {
  await runCheck();
  renderAll();
}

function showPaused() {
  const last = state.progress ?? {};
  const percent = Math.floor(Math.min(100, Math.max(0, Number(last.percent) || 0)));
  state.paused = { percent, bytes: Number(last.bytes_done) || 0 };
  setProgress(percent, `Paused — ${percent} % · ${formatBytes(state.paused.bytes)} kept`, "");
}

// The client update. `check` runs a check first (a resume checks again; a repair checks deeply),
// and the update follows when the plan is not up to date. Pause raises the cancel flag; the run
// then ends with the cancellation, which shows as a pause, not as a failure.
async function runClientUpdate(check = null) {
  state.busy = true;
  state.running = "update";
  state.paused = null;
  state.progress = null;
  pauseRequested = false;
  els.cancelBtn.textContent = "Pause";
  els.cancelBtn.disabled = false;
  els.cancelBtn.classList.remove("hidden");
  renderMainButton();
  try {
    if (check) {
      const plan = await runCheck(check);
      if (!plan || plan.up_to_date) {
        if (plan) {
          state.damage = null;
        }
        return;
      }
      if (pauseRequested) {
        showPaused();
        return;
      }
    }
    await invoke("apply_update");
    state.damage = null;
    state.view = await invoke("get_state");
    // The successful update clears the banner before the follow-up check, so that a check which
    // then fails keeps its own error in view.
    clearBanner();
    await runCheck();
  } catch (error) {
    if (isCancellation(error)) {
      showPaused();
    } else {
      showBanner("error", "Update failed", errorText(error));
      setProgress(0, "Update failed");
    }
  } finally {
    stopRate();
    state.busy = false;
    state.running = null;
    els.cancelBtn.classList.add("hidden");
    renderAll();
  }
}

function startClientUpdate(check) {
  currentRun = runClientUpdate(check).finally(() => {
    currentRun = null;
  });
  return currentRun;
}

async function runLauncherUpdate() {
  state.busy = true;
  state.running = "launcher";
  renderMainButton();
  try {
    // On success the launcher replaces itself and exits, so nothing follows here.
    await invoke("apply_launcher_update");
  } catch (error) {
    showBanner("error", "Launcher update failed", errorText(error));
    stopRate();
    state.busy = false;
    state.running = null;
    renderMainButton();
  }
}

async function play() {
  try {
    await invoke("launch_game");
    stopRate();
    setProgress(100, "Game started", "");
  } catch (error) {
    showBanner("error", "Could not start the game", errorText(error));
  }
}

function onMainButton() {
  if (state.busy) {
    return;
  }
  switch (mainMode) {
    case "launcher":
      runLauncherUpdate();
      break;
    case "update":
      startClientUpdate();
      break;
    case "resume":
      startClientUpdate({});
      break;
    case "repair":
      startClientUpdate({ deep: true });
      break;
    case "play":
      play();
      break;
    default:
      checkForUpdates();
      break;
  }
}

function onOfflineButton() {
  if (offlinePlayable()) {
    play();
  }
}

async function switchChannel(channel) {
  if (state.busy || !state.view || state.view.settings?.channel === channel) {
    return;
  }
  // A null install directory moves the install to the new channel's default directory.
  const newSettings = { ...state.view.settings, channel, install_dir: null };
  try {
    state.view = await invoke("save_settings", { newSettings });
  } catch (error) {
    // The launcher keeps the settings it had, so the page stays on the channel it showed.
    showBanner("error", "Could not switch the channel", errorText(error));
    return;
  }
  forgetChecked();
  renderAll();
  await checkForUpdates();
}

// Questions in a dialog of the page. `choices` are {value, label, style, focus}; the one marked
// `focus` takes the keyboard, so that Enter never picks a destructive answer by accident. The
// answer is the chosen value, or null when the dialog closes otherwise (Escape, or a newer
// question).
let pendingAnswer = null;
let askedAbout = null;

function ask(topic, question, choices) {
  if (pendingAnswer) {
    const earlier = pendingAnswer;
    pendingAnswer = null;
    els.askDialog.close();
    earlier(null);
  }
  els.askText.textContent = question;
  let focused = null;
  els.askActions.replaceChildren(
    ...choices.map(({ value, label, style, focus }) => {
      const button = document.createElement("button");
      button.type = "submit";
      button.value = value;
      button.className = style ? `btn compact ${style}` : "btn compact";
      button.textContent = label;
      if (focus) {
        focused = button;
      }
      return button;
    }),
  );
  els.askDialog.returnValue = "";
  askedAbout = topic;
  els.askDialog.showModal();
  focused?.focus();
  return new Promise((resolve) => {
    pendingAnswer = resolve;
  });
}

function onAskClosed() {
  // A close that a newer question followed at once belongs to the earlier one, already answered.
  if (els.askDialog.open || !pendingAnswer) {
    return;
  }
  const answer = pendingAnswer;
  pendingAnswer = null;
  askedAbout = null;
  answer(els.askDialog.returnValue || null);
}

function openSettings() {
  const view = state.view;
  if (!view) {
    return;
  }
  const settings = view.settings ?? {};
  els.server.value = view.server_url ?? "";
  els.server.placeholder = view.default_server_url ?? "";
  els.install.value = view.install_dir ?? "";
  els.profile.value = settings.profile ?? "";
  els.args.value = Array.isArray(settings.extra_args) ? settings.extra_args.join(" ") : "";
  els.closeOnLaunch.checked = Boolean(settings.close_on_launch);
  els.autoUpdate.checked = Boolean(settings.auto_update);
  els.deepVerify.checked = Boolean(settings.deep_verify);
  els.limit.value = String(settings.download_limit_kbps ?? 0);
  els.configDir.textContent = view.config_dir ?? "";
  els.signingKey.textContent = view.signing_key ?? "";
  els.dialog.showModal();
}

function settingsFromForm() {
  const view = state.view;
  const server = els.server.value.trim();
  const install = els.install.value.trim();
  const profile = els.profile.value.trim();
  // The field refuses anything but a whole number of 0 or more before the form submits; an
  // empty field means no limit.
  const limit = Math.floor(Number(els.limit.value));
  return {
    ...view.settings,
    // An untouched field shows the built-in origin; storing it would pin an override.
    server_url: server === "" || server === view.default_server_url ? null : server,
    install_dir: install === "" ? null : install,
    profile: profile === "" ? "default" : profile,
    extra_args: els.args.value.split(/\s+/).filter((piece) => piece !== ""),
    close_on_launch: els.closeOnLaunch.checked,
    auto_update: els.autoUpdate.checked,
    deep_verify: els.deepVerify.checked,
    download_limit_kbps: Number.isSafeInteger(limit) && limit > 0 ? limit : 0,
  };
}

// The installed game's size: known from the last plan when that plan is for the installed
// version.
function installedSize() {
  const { plan, view } = state;
  if (plan && view && plan.target_version === view.installed_version && isByteCount(plan.disk_bytes)) {
    return plan.disk_bytes;
  }
  return null;
}

async function saveSettings() {
  if (!state.view) {
    return;
  }
  const newSettings = settingsFromForm();
  const folder = newSettings.install_dir;
  if (folder !== null && folder !== state.view.install_dir && isInstalled() && !state.busy) {
    const size = installedSize();
    const question =
      size === null
        ? `Move the installed game to ${folder}?`
        : `Move the installed game (${formatBytes(size)}) to ${folder}?`;
    const answer = await ask("move", question, [
      { value: "move", label: "Move", style: "primary", focus: true },
      { value: "fresh", label: "Install fresh" },
      { value: "cancel", label: "Cancel", style: "ghost" },
    ]);
    if (answer === "move") {
      await moveInstall(newSettings);
      return;
    }
    if (answer !== "fresh") {
      // Back to the form as the player left it.
      els.dialog.showModal();
      return;
    }
  }
  try {
    state.view = await invoke("save_settings", { newSettings });
  } catch (error) {
    showBanner("error", "Could not save the settings", errorText(error));
    return;
  }
  forgetChecked();
  renderAll();
  await checkForUpdates();
}

// Moves the installed game to the new folder, which the launcher then uses, and saves the rest
// of the changed settings with it.
async function moveInstall(newSettings) {
  state.busy = true;
  state.running = "move";
  renderMainButton();
  try {
    const moved = await invoke("move_install", { to: newSettings.install_dir });
    state.view = moved;
    state.view = await invoke("save_settings", {
      newSettings: { ...newSettings, install_dir: moved?.settings?.install_dir ?? newSettings.install_dir },
    });
  } catch (error) {
    showBanner("error", "Could not move the game", errorText(error));
    setProgress(0, "Move failed", "");
    return;
  } finally {
    state.busy = false;
    state.running = null;
    renderAll();
  }
  forgetChecked();
  renderAll();
  await checkForUpdates();
}

function onFormSubmit(event) {
  // The close button (first submit button, so also what Enter in a field presses) lets the
  // dialog form close the dialog; only Save stores anything.
  if (event.submitter !== els.save) {
    return;
  }
  event.preventDefault();
  els.dialog.close();
  saveSettings();
}

async function browseInstall() {
  let chosen;
  try {
    chosen = await bridge.pickFolder({ defaultPath: state.view?.install_dir });
  } catch (error) {
    showBanner("error", "Could not choose a folder", errorText(error));
    return;
  }
  if (chosen) {
    els.install.value = chosen;
  }
}

async function openFolder(path) {
  try {
    await invoke("open_folder", { path });
  } catch (error) {
    showBanner("error", "Could not open the folder", errorText(error));
  }
}

async function pauseUpdate() {
  pauseRequested = true;
  els.cancelBtn.disabled = true;
  try {
    await invoke("cancel_update");
  } catch (error) {
    pauseRequested = false;
    els.cancelBtn.disabled = false;
    showBanner("error", "Could not cancel the update", errorText(error));
  }
}

async function quitLauncher() {
  try {
    await invoke("quit_launcher");
  } catch (error) {
    showBanner("error", "Could not quit", errorText(error));
  }
}

// The window's close button. Nothing running: the launcher ends. A client update running: the
// player chooses; a second close while the question is open ends the launcher at once.
async function onCloseRequested() {
  if (state.running !== "update" || askedAbout === "quit") {
    await quitLauncher();
    return;
  }
  const answer = await ask("quit", CLOSE_QUESTION, [
    { value: "pause", label: "Pause and quit", style: "primary", focus: true },
    { value: "keep", label: "Keep updating" },
  ]);
  if (answer !== "pause") {
    return;
  }
  const run = currentRun;
  if (run) {
    await pauseUpdate();
    await run;
  }
  await quitLauncher();
}

async function verifyInstall() {
  if (state.busy) {
    return;
  }
  els.dialog.close();
  state.busy = true;
  state.running = "verify";
  renderMainButton();
  stopRate();
  setProgress(0, "Verifying", "");
  try {
    const result = await invoke("verify_install");
    const count =
      (Array.isArray(result?.damaged) ? result.damaged.length : 0) +
      (Array.isArray(result?.missing) ? result.missing.length : 0);
    if (count > 0) {
      state.damage = { count };
      setProgress(0, `${count} file(s) damaged or missing`, "");
    } else {
      state.damage = null;
      setProgress(100, `All ${Number(result?.checked) || 0} files verified`, "");
    }
  } catch (error) {
    showBanner("error", "Could not verify the files", errorText(error));
    setProgress(0, "Verification failed", "");
  } finally {
    state.busy = false;
    state.running = null;
    renderAll();
  }
}

async function repairInstall() {
  const answer = await ask("reinstall", REPAIR_QUESTION, [
    { value: "reinstall", label: "Reinstall", style: "danger" },
    { value: "cancel", label: "Cancel", style: "ghost", focus: true },
  ]);
  if (answer !== "reinstall") {
    return;
  }
  try {
    await invoke("repair_install");
    state.view = await invoke("get_state");
    els.dialog.close();
    forgetChecked();
    renderAll();
    await checkForUpdates();
  } catch (error) {
    showBanner("error", "Could not clear the install", errorText(error));
  }
}

function onProgress(event) {
  const progress = event?.payload ?? {};
  state.progress = progress;
  const phase = String(progress.phase ?? "");
  const verb = PHASE_VERBS.get(phase) ?? phase;
  const status = progress.file ? `${verb} — ${progress.file}` : verb;
  const bytes = progress.bytes_total
    ? `${formatBytes(progress.bytes_done)} / ${formatBytes(progress.bytes_total)}`
    : "";
  setProgress(progress.percent, status, bytes);
  if (phase === "done" || !progress.bytes_total) {
    stopRate();
  } else {
    rateMeter.add(performance.now(), progress);
    rateTimer ??= setInterval(showRate, RATE_REFRESH_MS);
  }
}

function onLog(event) {
  console.warn(event?.payload);
}

async function startUp() {
  state.view = await invoke("get_state");
  renderAll();

  try {
    const info = await invoke("check_launcher_update");
    state.launcherUpdate = info;
    if (info?.available) {
      showBanner(
        "warning",
        `Launcher ${info.latest_version} available`,
        `${formatBytes(info.download_bytes)} to download. The launcher will restart itself.`,
      );
      renderMainButton();
    }
  } catch {
    // No launcher channel or an unreachable backend must not keep the player from a client
    // that is already installed, so this failure leaves no trace.
  }

  if (state.view.settings?.auto_update) {
    await checkForUpdates();
  } else {
    renderAll();
  }
}

els.playBtn.addEventListener("click", onMainButton);
els.offlineBtn.addEventListener("click", onOfflineButton);
els.cancelBtn.addEventListener("click", pauseUpdate);
els.openSettings.addEventListener("click", openSettings);
els.form.addEventListener("submit", onFormSubmit);
els.browse.addEventListener("click", browseInstall);
els.openConfig.addEventListener("click", () => openFolder(state.view?.config_dir));
els.openInstall.addEventListener("click", () => openFolder(state.view?.install_dir));
els.verify.addEventListener("click", verifyInstall);
els.repair.addEventListener("click", repairInstall);
els.askDialog.addEventListener("close", onAskClosed);

bridge.listen("brimvale://progress", onProgress);
bridge.listen("brimvale://log", onLog);
bridge.listen("brimvale://close-requested", onCloseRequested);

startUp();
