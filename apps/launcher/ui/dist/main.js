// Velmora Launcher page script.
//
// The page keeps no data of its own: launcher.json behind the `settings` and
// `save_settings` commands is the only store, and `state.settings` is the copy
// the page last read or wrote. It is changed in place and sent back whole.

const state = {
  settings: { profiles: [], selected: "" },
};

// The document is fixed, so a missing element is a packaging mistake; stop
// loudly instead of failing later on a null.
function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error("#" + id + " is missing from index.html");
  return element;
}

// A rejected command carries either a text or a failure object ({error, field}).
function errorText(error) {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && "error" in error) {
    return String(error.error);
  }
  return "Something failed.";
}

// The shell injects the bridge before the page's own scripts run.
function invoke(cmd, args = {}) {
  return window.__velmora.invoke(cmd, args);
}

async function start() {
  state.settings = await invoke("settings", {});
}

start();
