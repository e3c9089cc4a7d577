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

const state = {
  view: null,
  plan: null,
  launcherUpdate: null,
  busy: false,
};

// What a click on the main button does; null until the first render decides it.
let mainMode = null;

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
  progressFill: byId("progress-fill"),
  cancelBtn: byId("cancel-btn"),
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
  configDir: byId("set-configdir"),
  signingKey: byId("set-signingkey"),
  openConfig: byId("open-config"),
  openInstall: byId("open-install"),
  repair: byId("repair-btn"),
  save: byId("save-settings"),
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

function chip(text, online) {
  const element = document.createElement("span");
  element.className = online ? "chip online" : "chip";
  element.textContent = text;
  return element;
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
  if (!plan) {
    // Without a plan the headline keeps whatever it last showed.
    return;
  }
  els.heroChips.append(chip(`channel ${view?.settings?.channel ?? ""}`, false));
  els.heroChips.append(chip(`version ${plan.target_version}`, false));
  if (!plan.up_to_date) {
    els.heroChips.append(chip(`download ${formatBytes(plan.download_bytes)}`, true));
    if (plan.full_bytes > plan.download_bytes) {
      const saved = Math.round((1 - plan.download_bytes / plan.full_bytes) * 100);
      els.heroChips.append(chip(`${saved}% saved by patching`, true));
    }
  }

  if (plan.up_to_date) {
    els.heroKicker.textContent = "Up to date";
    els.heroTitle.textContent = "Ready to play";
    els.heroSub.textContent = "Hit Play to start Brimvale.";
  } else {
    const count = Array.isArray(plan.actions) ? plan.actions.length : 0;
    els.heroKicker.textContent = installed ? "Update available" : "Install required";
    els.heroTitle.textContent = installed
      ? `${installed} → ${plan.target_version}`
      : `Install ${plan.target_version}`;
    els.heroSub.textContent =
      `${count} file(s) to update, ${formatBytes(plan.download_bytes)} to download.`;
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
  // The "▶" badge comes from the data-icon attribute, so replacing the text keeps it.
  els.playBtn.textContent = text;
  els.playBtn.disabled = state.busy;
  els.playBtn.dataset.mode = mode ?? "";
  mainMode = mode;
}

function renderAll() {
  renderChannels();
  renderHero();
  renderMainButton();
}

async function checkForUpdates() {
  stopRate();
  setProgress(0, "Checking for updates…", "");
  try {
    const plan = await invoke("check_update");
    state.plan = plan;
    clearBanner();
    if (plan.up_to_date) {
      setProgress(100, "Up to date", "");
    } else {
      setProgress(0, "Update ready", "");
    }
  } catch (error) {
    state.plan = null;
    setProgress(0, "Update check failed");
    showBanner("error", "Could not check for updates", errorText(error));
  }
  renderAll();
}

async function runClientUpdate() {
  state.busy = true;
  els.cancelBtn.classList.remove("hidden");
  renderMainButton();
  try {
    await invoke("apply_update");
    state.view = await invoke("get_state");
    // The successful update clears the banner before the follow-up check, so that a check which
    // then fails keeps its own error in view.
    clearBanner();
    await checkForUpdates();
  } catch (error) {
    showBanner("error", "Update failed", errorText(error));
    setProgress(0, "Update failed");
  } finally {
    stopRate();
    state.busy = false;
    els.cancelBtn.classList.add("hidden");
    renderAll();
  }
}

async function runLauncherUpdate() {
  state.busy = true;
  renderMainButton();
  try {
    // On success the launcher replaces itself and exits, so nothing follows here.
    await invoke("apply_launcher_update");
  } catch (error) {
    showBanner("error", "Launcher update failed", errorText(error));
    stopRate();
    state.busy = false;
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
      runClientUpdate();
      break;
    case "play":
      play();
      break;
    default:
      checkForUpdates();
      break;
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
  renderAll();
  await checkForUpdates();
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
  els.configDir.textContent = view.config_dir ?? "";
  els.signingKey.textContent = view.signing_key ?? "";
  els.dialog.showModal();
}

function settingsFromForm() {
  const view = state.view;
  const server = els.server.value.trim();
  const install = els.install.value.trim();
  const profile = els.profile.value.trim();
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
  };
}

async function saveSettings() {
  if (!state.view) {
    return;
  }
  const newSettings = settingsFromForm();
  try {
    state.view = await invoke("save_settings", { newSettings });
  } catch (error) {
    showBanner("error", "Could not save the settings", errorText(error));
    return;
  }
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

async function cancelUpdate() {
  try {
    await invoke("cancel_update");
  } catch (error) {
    showBanner("error", "Could not cancel the update", errorText(error));
  }
}

async function repairInstall() {
  if (!window.confirm(REPAIR_QUESTION)) {
    return;
  }
  try {
    await invoke("repair_install");
    state.view = await invoke("get_state");
    els.dialog.close();
    await checkForUpdates();
  } catch (error) {
    showBanner("error", "Could not clear the install", errorText(error));
  }
}

function onProgress(event) {
  const progress = event?.payload ?? {};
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
els.cancelBtn.addEventListener("click", cancelUpdate);
els.openSettings.addEventListener("click", openSettings);
els.form.addEventListener("submit", onFormSubmit);
els.browse.addEventListener("click", browseInstall);
els.openConfig.addEventListener("click", () => openFolder(state.view?.config_dir));
els.openInstall.addEventListener("click", () => openFolder(state.view?.install_dir));
els.repair.addEventListener("click", repairInstall);

bridge.listen("brimvale://progress", onProgress);
bridge.listen("brimvale://log", onLog);

startUp();
