// A first page for the launcher's window: it shows what the launcher reports and follows its
// progress events.
const bridge = window.brimvale;
const status = document.getElementById("status");
const list = document.getElementById("state");

const errorText = (error) =>
  typeof error === "string" ? error : error && error.message ? error.message : JSON.stringify(error);

const show = (view) => {
  list.replaceChildren();
  for (const key of ["launcher_version", "installed_version", "install_dir", "config_dir", "server_url"]) {
    const term = document.createElement("dt");
    term.textContent = key.replace(/_/g, " ");
    const value = document.createElement("dd");
    value.textContent = view[key] || "—";
    list.append(term, value);
  }
};

bridge.listen("brimvale://progress", ({ payload }) => {
  status.textContent = `${payload.phase} ${payload.file} ${payload.percent.toFixed(1)}%`;
});
bridge.listen("brimvale://log", ({ payload }) => console.warn(payload));

document.getElementById("browse").addEventListener("click", async () => {
  const folder = await bridge.pickFolder({ defaultPath: list.dataset.installDir || "" });
  status.textContent = folder ? `Chose ${folder}` : "No folder chosen";
});

try {
  const view = await bridge.invoke("get_state");
  list.dataset.installDir = view.install_dir;
  show(view);
  status.textContent = "Ready";
} catch (error) {
  status.textContent = errorText(error);
}
